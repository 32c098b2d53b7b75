// The .deb made from this build: packed with cpack, unpacked with dpkg-deb into a private root, and the
// installed program, completion script and manual pages used from there.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "support/child_process.h"
#include "support/run_korva.h"
#include "support/temp_dir.h"

namespace korva::testing {
namespace {

// Builds the package once per suite, unpacks it into a temporary directory and checks the result
// by running and reading what came out. SetUpTestSuite leaves its state in two statics: dir, null
// when a packaging tool is absent, and deb, empty when packing gave nothing. SetUp reads both
// before a test body runs, and the bodies then reach the unpacked files through installed().
struct ProgramRun {
  int exitStatus = -1;
  std::string out, err;
};

ProgramRun runProgram(std::vector<std::string> argv, std::vector<std::string> env = {"PATH=/usr/bin:/bin"}) {
  ChildProcess child({.argv = std::move(argv), .env = std::move(env)});
  ProgramRun run;
  // A program that has not ended within 120 seconds leaves exitStatus at -1, so the callers'
  // comparison with 0 fails.
  if (auto status = child.wait(std::chrono::seconds(120))) run.exitStatus = *status;
  run.out = child.out();
  run.err = child.err();
  return run;
}

bool executable(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

// Packed and unpacked once for the suite: cpack takes seconds.
class InstalledPackage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Returning here leaves dir null, which SetUp turns into a skip. dpkg-shlibdeps is not run
    // from this code; cpack uses it to work out the Depends field.
    if (!executable(KORVA_CPACK) || !executable("/usr/bin/dpkg-deb") ||
        !executable("/usr/bin/dpkg-shlibdeps"))
      return;
    dir = new TempDir;
    std::string packages = dir->file("packages");
    ProgramRun pack = runProgram(
        {KORVA_CPACK, "--config", std::string(KORVA_TOOLS_DIR) + "/CPackConfig.cmake", "-B", packages});
    ASSERT_EQ(pack.exitStatus, 0) << pack.out << pack.err;
    // The iterator does not descend, so a .deb inside cpack's working tree below this directory is
    // not picked up.
    for (const auto& entry : std::filesystem::directory_iterator(packages))
      if (entry.path().extension() == ".deb") deb = entry.path();
    ASSERT_FALSE(deb.empty()) << "cpack wrote no .deb: " << pack.out;
    ProgramRun unpack = runProgram({"/usr/bin/dpkg-deb", "-x", deb, root()});
    ASSERT_EQ(unpack.exitStatus, 0) << unpack.err;
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }
  // The order matters: a null dir means missing tools and skips, while a dir with an empty deb
  // means that packing went wrong and fails.
  void SetUp() override {
    if (!dir) GTEST_SKIP() << "cpack, dpkg-deb or dpkg-shlibdeps is missing: the .deb cannot be built here";
    ASSERT_FALSE(deb.empty()) << "the package was not built";
  }

  static std::string root() { return dir->file("root"); }
  static std::string installed(std::string_view relative) { return root() + "/usr/" + std::string(relative); }

  static inline TempDir* dir = nullptr;
  static inline std::string deb;
};

// Under ctest each test packs again, so the cases are grouped into two.
TEST_F(InstalledPackage, DependsOnItsSharedLibrariesAndTheInstalledBinaryRuns) {
  ProgramRun depends = runProgram({"/usr/bin/dpkg-deb", "-f", deb, "Depends"});
  ASSERT_EQ(depends.exitStatus, 0) << depends.err;
  // Names are matched as substrings, so a suffixed package such as libssl3t64 satisfies libssl3
  // too.
  for (const char* library : {"libc6", "libcurl4", "libssl3"})
    EXPECT_NE(depends.out.find(library), std::string::npos) << library << " missing from: " << depends.out;
  // The C++ runtime and libraries are linked in.
  EXPECT_EQ(depends.out.find("libstdc++6"), std::string::npos) << depends.out;

  ProgramRun help = runProgram({installed("bin/korva"), "--help"});
  EXPECT_EQ(help.exitStatus, 0) << help.err;
  EXPECT_NE(help.out.find("Usage:\n  korva [command]"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("issue"), std::string::npos) << help.out;

  // What an operator points Prometheus and Grafana at.
  for (const char* file :
       {"share/korva/prometheus/korva-alerts.yml", "share/korva/grafana/korva-dashboard.json"})
    EXPECT_EQ(access(installed(file).c_str(), R_OK), 0) << file;
}

TEST_F(InstalledPackage, ShipsWorkingCompletionsAndAManualPagePerFamily) {
  // Acts out pressing Tab after "korva iss": COMP_WORDS holds the line, COMP_CWORD=1 points at its
  // second word, and the function leaves its candidates in COMPREPLY. The && chain makes bash exit
  // non-zero at the first step that fails.
  std::string script =
      "source " + installed("share/bash-completion/completions/korva") + " && complete -p korva && " +
      "COMP_WORDS=(korva iss) COMP_CWORD=1 && _korva_complete && printf 'reply:%s\\n' \"${COMPREPLY[@]}\"";
  ProgramRun bash = runProgram({"/bin/bash", "--norc", "--noprofile", "-c", script},
                               {"PATH=" + installed("bin") + ":/usr/bin:/bin", "HOME=" + dir->path()});
  EXPECT_EQ(bash.exitStatus, 0) << bash.err;
  EXPECT_NE(bash.out.find("complete -o default -F _korva_complete korva"), std::string::npos) << bash.out;
  EXPECT_NE(bash.out.find("reply:issue\n"), std::string::npos) << bash.out;

  EXPECT_NE(readFile(installed("share/zsh/site-functions/_korva")).find("#compdef korva"), std::string::npos);
  EXPECT_NE(readFile(installed("share/fish/vendor_completions.d/korva.fish")).find("complete -c korva"),
            std::string::npos);
  EXPECT_NE(readFile(installed("share/man/man1/korva.1")).find(".BR korva-issue (1)"), std::string::npos);
  // The family page carries the same text as the family's --help.
  ProgramRun help = runProgram({installed("bin/korva"), "issue", "--help"});
  ASSERT_EQ(help.exitStatus, 0) << help.err;
  std::string page = readFile(installed("share/man/man1/korva-issue.1"));
  // Keeps the help up to the blank line before "Flags:"; without that heading find gives npos and
  // the whole text is compared.
  std::string usage = help.out.substr(0, help.out.find("\n\nFlags:"));
  EXPECT_NE(page.find(usage), std::string::npos) << page;
}

}  // namespace
}  // namespace korva::testing
