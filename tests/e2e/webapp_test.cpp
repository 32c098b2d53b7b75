// `webapp new` through the binary: the files it writes, its output and its failures.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/run_korva.h"

namespace korva::testing {
namespace {

// Runs the real binary in throwaway directories and checks exit status, both output streams and
// the files left behind. Files go below BUILD_WORKSPACE_DIRECTORY when it is set, else below the
// working directory.
const char* kUsageLine = "korva webapp new <name> [flags]";

TEST(WebappCli, ScaffoldsIntoTheBazelWorkspace) {
  TempDir workspace;
  TempDir elsewhere;
  // The workspace and the working directory differ on purpose: a file written relative to the
  // wrong one would land in `elsewhere`, which must stay empty.
  KorvaRun run = runKorva({{"webapp", "new", "shop-front", "--hostname", "shop.example.org"},
                           {{"BUILD_WORKSPACE_DIRECTORY", workspace.path()}},
                           "",
                           elsewhere.path()});
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(run.out.starts_with("  wrote tools/shop-front/backend/main.go\n")) << run.out;
  EXPECT_NE(run.out.find("\nScaffolded \"shop-front\" in tools/shop-front/\n"), std::string::npos) << run.out;
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
  EXPECT_NE(readFile(workspace.file("k8s/configs/environments/shop-front/main.jsonnet"))
                .find("local host = 'shop.example.org';"),
            std::string::npos);
  // Hyphens in the app name become underscores in the Bazel target, so shop-front gives
  // shop_front_lib, while directories keep the hyphen.
  EXPECT_NE(
      readFile(workspace.file("tools/shop-front/backend/BUILD.bazel")).find("name = \"shop_front_lib\""),
      std::string::npos);
}

TEST(WebappCli, WritesIntoTheWorkingDirectoryWithoutBazel) {
  TempDir dir;
  KorvaRun run = runKorva({{"webapp", "new", "lab", "--experimental"}, {}, "", dir.path()});
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_TRUE(std::filesystem::exists(dir.file("experimental/users/opsowner/lab/frontend/src/App.tsx")));
  EXPECT_TRUE(std::filesystem::exists(
      dir.file("experimental/users/opsowner/k8s/configs/environments/lab/spec.json")));
  EXPECT_NE(run.out.find("(agent slot convention)"), std::string::npos) << run.out;
}

TEST(WebappCli, RefusalsExitOneWithTheMessageAndUsage) {
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"webapp", "new", "my_app"},
       "invalid name \"my_app\": must be lowercase letters, digits, and hyphens, starting with a letter (no "
       "underscores)"},
      {{"webapp", "new"}, "accepts 1 arg(s), received 0"},
      {{"webapp", "new", "a", "b"}, "accepts 1 arg(s), received 2"},
  };
  // Each case gets its own directory, so the emptiness check at the end speaks for that case
  // alone.
  for (const auto& c : cases) {
    TempDir dir;
    KorvaRun run = runKorva({c.args, {}, "", dir.path()});
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.out, "");
    // The message is printed twice on stderr: first after "Error: " with the usage below it, then
    // bare as the last line.
    EXPECT_TRUE(run.err.starts_with("Error: " + c.message + "\nUsage:\n  " + kUsageLine + "\n")) << run.err;
    EXPECT_TRUE(run.err.ends_with("\n" + c.message + "\n")) << run.err;
    // A refusal must come before the first write, so no half-made app is left.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  }
}

}  // namespace
}  // namespace korva::testing
