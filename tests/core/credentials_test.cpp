/*
 * Checks where slot credentials are stored, how a save merges into the stored table, and which
 * source wins when a token is looked up. The tests run against a temporary home directory and a
 * map of variables whose HOME points there, and compare exact file bytes, modes and messages.
 * Saving and loading come first; token lookup then builds on them by adding a tea configuration
 * and further variables. Steps within a test work on the file and variables left by the steps
 * before, so their order matters.
 */
#include "core/credentials.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include "support/temp_dir.h"

namespace korva {
namespace {

using testing::TempDir;

// Masks with 07777, not 0777, so a stray set-user-id, set-group-id or sticky bit also fails the
// comparison with 0600 or 0700.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// GoogleTest builds a new fixture for each test, so no saved record or variable carries over to
// the next one.
class Credentials : public ::testing::Test {
 protected:
  Credentials() { env.set("HOME", home.path()); }
  // Spelled out here instead of calling credentialsPath, so a wrong default location fails the
  // tests. It holds only while KORVA_CREDENTIALS_PATH is unset.
  std::string path() const { return home.file(".config/korva/credentials.json"); }

  TempDir home;
  MapEnvironment env;
};

TEST_F(Credentials, PathComesFromTheEnvironmentOrHome) {
  EXPECT_EQ(credentialsPath(env), home.path() + "/.config/korva/credentials.json");
  env.set("KORVA_CREDENTIALS_PATH", "relative/creds.json");
  EXPECT_EQ(credentialsPath(env), "relative/creds.json");
  // An empty override counts as unset, and without HOME the default becomes relative to the
  // working directory.
  EXPECT_EQ(credentialsPath(MapEnvironment{{"KORVA_CREDENTIALS_PATH", ""}}),
            ".config/korva/credentials.json");
}

TEST_F(Credentials, FirstSaveCreatesPrivateDirectoryAndFile) {
  ASSERT_TRUE(saveSlotCredentials(env, "korva-slot-1", "T<1>", "bot&1", "", ""));
  EXPECT_EQ(testing::readFile(path()),
            "{\n  \"korva-slot-1\": {\n    \"forgejo_token\": \"T\\u003c1\\u003e\",\n"
            "    \"forgejo_username\": \"bot\\u00261\"\n  }\n}\n");
  EXPECT_EQ(modeOf(path()), 0600);
  EXPECT_EQ(modeOf(home.file(".config/korva")), 0700);
}

TEST_F(Credentials, SaveMergesFieldsAndKeepsOtherSlots) {
  // The slots are out of order, one has an unknown key, and the mode lets the group read. A single
  // save must sort the slots, replace "old" with "new", keep m1 and @a:x because their arguments
  // are empty, and drop "extra" even though it belongs to the slot not being saved.
  testing::writeFile(path(),
                     R"({"korva-slot-2": {"matrix_token": "m2", "extra": 1},
                         "korva-slot-1": {"matrix_token": "m1", "matrix_mxid": "@a:x", "forgejo_token": "old"}})",
                     0640);
  ASSERT_TRUE(saveSlotCredentials(env, "korva-slot-1", "new", "user", "", ""));
  EXPECT_EQ(testing::readFile(path()),
            "{\n"
            "  \"korva-slot-1\": {\n"
            "    \"forgejo_token\": \"new\",\n"
            "    \"forgejo_username\": \"user\",\n"
            "    \"matrix_token\": \"m1\",\n"
            "    \"matrix_mxid\": \"@a:x\"\n"
            "  },\n"
            "  \"korva-slot-2\": {\n"
            "    \"matrix_token\": \"m2\"\n"
            "  }\n"
            "}\n");
  EXPECT_EQ(modeOf(path()), 0600);  // a file that others could read is made owner-only

  // With no field given, a new slot still gets an entry, written as an empty object.
  ASSERT_TRUE(saveSlotCredentials(env, "empty", "", "", "", ""));
  EXPECT_NE(testing::readFile(path()).find("\"empty\": {}"), std::string::npos);
}

TEST_F(Credentials, CorruptFileIsReportedAndNeverOverwritten) {
  // Well-formed JSON with a number where a string belongs, so the failure comes from the type and
  // not the syntax. A save merges into what it reads; going on after a failed read would wipe out
  // the other records.
  const std::string corrupt = R"({"korva-slot-1": {"forgejo_token": 5}})";
  testing::writeFile(path(), corrupt);
  auto saved = saveSlotCredentials(env, "korva-slot-1", "T", "", "", "");
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().message().starts_with("parsing " + path() + ": ")) << saved.error().message();
  EXPECT_EQ(testing::readFile(path()), corrupt);
}

// The parser's own message quotes the text it read, which in these files is a token.
TEST_F(Credentials, SyntaxErrorsNameThePlaceNotTheText) {
  // The token lacks its opening quote. Its Z is the 36th character of the line, counted from 1,
  // and that is the column reported.
  testing::writeFile(path(), "{\"korva-slot-1\": {\"forgejo_token\": Zq9SECRETtoken}}");
  auto table = loadAllCredentials(env);
  ASSERT_FALSE(table);
  EXPECT_EQ(table.error().message(), "parsing " + path() + ": json: syntax error at line 1, column 36");
}

// Credentials kept elsewhere (a dotfiles checkout, a secrets volume) behind a link stay there.
TEST_F(Credentials, SaveWritesThroughASymbolicLink) {
  TempDir store;
  testing::writeFile(store.file("credentials.json"), R"({"korva-slot-2": {"matrix_token": "m2"}})", 0600);
  ASSERT_TRUE(saveSlotCredentials(env, "korva-slot-1", "", "", "", ""));  // creates the directory
  // symlink fails if the name exists, so the file made by the first save has to go.
  ASSERT_EQ(::unlink(path().c_str()), 0);
  ASSERT_EQ(::symlink(store.file("credentials.json").c_str(), path().c_str()), 0);
  ASSERT_TRUE(saveSlotCredentials(env, "korva-slot-1", "T", "", "", ""));
  struct stat info {};
  // lstat describes the link itself; stat would follow it and report a regular file either way.
  ASSERT_EQ(::lstat(path().c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode)) << "the link was replaced by a file";
  // The m2 record shows that the save also read through the link before writing.
  EXPECT_EQ(testing::readFile(store.file("credentials.json")),
            "{\n  \"korva-slot-1\": {\n    \"forgejo_token\": \"T\"\n  },\n  \"korva-slot-2\": {\n"
            "    \"matrix_token\": \"m2\"\n  }\n}\n");
}

TEST_F(Credentials, NullFileReadsAsEmptyTable) {
  testing::writeFile(path(), "null");
  auto table = loadAllCredentials(env);
  ASSERT_TRUE(table);
  EXPECT_TRUE(table->empty());
  // A file that does not exist is no error: the slot reads as a default record.
  auto missing = loadSlotCredentials(MapEnvironment{{"HOME", home.file("nowhere")}}, "korva-slot-1");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, slotCredentials{});
}

// Savers in separate processes must not lose each other's records.
TEST_F(Credentials, ConcurrentSaversKeepEveryRecord) {
  constexpr int kProcesses = 4, kSlotsEach = 15;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      bool ok = true;
      // After the first failure the && skips the remaining saves, and the child exits with 1.
      for (int i = 0; i < kSlotsEach; ++i)
        ok = ok && saveSlotCredentials(env, fmt::format("slot-{}-{}", p, i), "t", "", "", "").has_value();
      // _exit ends the child on the spot, so it never runs the rest of the test or the fixture's
      // destructors, which belong to the parent.
      _exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto table = loadAllCredentials(env);
  ASSERT_TRUE(table);
  // The slot names are all different, so 4 * 15 = 60 records must remain; one save overwriting
  // another's result would leave fewer.
  EXPECT_EQ(table->size(), static_cast<size_t>(kProcesses * kSlotsEach));
}

class TokenResolution : public Credentials {
 protected:
  void writeTea(const std::string& yaml) { testing::writeFile(home.file(".config/tea/config.yml"), yaml); }
};

TEST_F(TokenResolution, TeaFirstMatchingHostWinsAndPortsAreIgnored) {
  writeTea(R"(logins:
  - name: a
    url: https://forge.example:3000
    token: first
  - url: https://forge.example
    token: second
  - url: forge.other
    token: schemeless
  - url: https://user@[::1]:8080/
    token: v6
)");
  // Two entries share this host once the port is dropped, and the earlier one wins. Only the URL
  // loses its port: the host asked for is compared as given, case included, so
  // "forge.example:3000" matches nothing.
  EXPECT_EQ(tokenFromTeaConfig(env, "forge.example"), "first");
  EXPECT_EQ(tokenFromTeaConfig(env, "forge.example:3000"), "");
  EXPECT_EQ(tokenFromTeaConfig(env, "Forge.example"), "");
  EXPECT_EQ(tokenFromTeaConfig(env, "forge.other"), "");
  // User, brackets and port are all stripped from the URL's host before comparing.
  EXPECT_EQ(tokenFromTeaConfig(env, "::1"), "v6");
}

TEST_F(TokenResolution, BrokenTeaFileGivesNothing) {
  // The first entry is good and matches, yet a list as the second entry's url discards the whole
  // file.
  writeTea("logins:\n  - url: https://forge.example\n    token: good\n  - url: [not, text]\n");
  EXPECT_EQ(tokenFromTeaConfig(env, "forge.example"), "");
  writeTea("logins: {");
  EXPECT_EQ(tokenFromTeaConfig(env, "forge.example"), "");
}

TEST_F(TokenResolution, BrokenTeaFileWarningNamesThePlaceNotTheText) {
  // In YAML the asterisk makes this an alias to an anchor that is not defined, so parsing fails on
  // the third line, at the token itself.
  writeTea("logins:\n  - url: https://forge.example\n    token: *Zq9SECRETtoken\n");
  std::ostringstream warnings;
  EXPECT_EQ(tokenFromTeaConfig(env, "forge.example", &warnings), "");
  EXPECT_EQ(warnings.str().find("SECRET"), std::string::npos) << warnings.str();
  EXPECT_NE(warnings.str().find("config.yml: yaml: error at line 3, column "), std::string::npos)
      << warnings.str();
}

TEST_F(TokenResolution, TeaFilesWithoutLoginsAreNoLoginsAndNoWarning) {
  const struct {
    const char* yaml;
    // An empty string demands that nothing at all is written; other values are a fragment the
    // warning must contain.
    const char* warning;
  } cases[] = {
      {"", ""},
      {"version: 2\n", ""},
      {"logins:\n", ""},
      {"logins: ~\nversion: 2\n", ""},
      {"logins: plain\n", "\"logins\" is not a list"},
      {"- a list\n", "the document is not a mapping"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    writeTea(c.yaml);
    std::ostringstream warnings;
    EXPECT_EQ(tokenFromTeaConfig(env, "forge.example", &warnings), "");
    if (*c.warning)
      EXPECT_NE(warnings.str().find(c.warning), std::string::npos) << warnings.str();
    else
      EXPECT_EQ(warnings.str(), "");
  }
}

TEST_F(TokenResolution, ForgejoSourcesInOrder) {
  env.set("KORVA_SLOT", "korva-slot-1");
  // Folds token and error into one string, so both outcomes are compared the same way.
  auto resolve = [&] {
    auto token = resolveForgejoToken(env, "forge.example");
    return token ? *token : "error: " + token.error().message();
  };
  EXPECT_EQ(
      resolve(),
      "error: no Forgejo token found; set FORGEJO_TOKEN, run 'korva forgejo provision --save', or configure "
      "tea");
  // Sources are added from the weakest to the strongest while the earlier ones stay in place, so
  // each change of result proves precedence and not mere availability.
  writeTea("logins:\n  - url: https://forge.example\n    token: tea\n");
  EXPECT_EQ(resolve(), "tea");
  ASSERT_TRUE(saveSlotCredentials(env, "korva-slot-1", "", "", "matrix-only", ""));
  EXPECT_EQ(resolve(), "tea");  // a record without a Forgejo token is passed over
  ASSERT_TRUE(saveSlotCredentials(env, "korva-slot-1", "slot", "", "", ""));
  EXPECT_EQ(resolve(), "slot");
  env.set("FORGEJO_TOKEN", "");
  EXPECT_EQ(resolve(), "slot");  // set but empty counts as unset
  env.set("FORGEJO_TOKEN", "env");
  EXPECT_EQ(resolve(), "env");
  // resolveToken never looks at the slot's record.
  env.set("FORGEJO_TOKEN", "");
  // The slot's record still holds "slot" here, so getting "tea" shows that it was bypassed.
  EXPECT_EQ(*resolveToken(env, "forge.example"), "tea");
  EXPECT_EQ(resolveToken(env, "elsewhere").error().message(),
            "no token found; set FORGEJO_TOKEN or configure tea");
}

TEST_F(TokenResolution, MatrixSourcesInOrder) {
  env.set("KORVA_SLOT", "korva-slot-1");
  auto resolve = [&] {
    auto token = resolveMatrixToken(env);
    return token ? *token : "error: " + token.error().message();
  };
  EXPECT_EQ(resolve(),
            "error: no Matrix token found; set MATRIX_TOKEN, run 'korva matrix provision --save', or set "
            "MATRIX_BOT_TOKEN");
  // The bot token is the last resort: the slot's record and then MATRIX_TOKEN override it below
  // while it stays set.
  env.set("MATRIX_BOT_TOKEN", "bot");
  EXPECT_EQ(resolve(), "bot");
  ASSERT_TRUE(saveSlotCredentials(env, "korva-slot-1", "", "", "slot", "@slot:x"));
  EXPECT_EQ(resolve(), "slot");
  env.set("MATRIX_TOKEN", "env");
  EXPECT_EQ(resolve(), "env");
}

}  // namespace
}  // namespace korva
