// `forgejo provision` and `matrix provision` through the binary: against a stateful fake Forgejo over
// HTTPS and a fake kubectl playing mas-cli, both writing the one credentials file.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>

#include "support/fake_forgejo_admin.h"
#include "support/fake_mas.h"
#include "support/run_korva.h"

namespace korva::testing {
namespace {

// Runs the two provisioning commands as child processes and compares their output, the calls that
// reached the fakes and the saved credentials with exact expectations. The fixture's forgejo() and
// matrix() put the common arguments in front of a test's own and point HOME at one temporary
// directory, so both commands work on the same credentials file. Expected tokens are not fixed in
// advance: after a run, the tests ask the fakes what they issued last and build rows and records
// from that. A failure must leave standard output empty and give its message twice on standard
// error, first before the usage text and again as the ending, which expectFailure checks.
void expectFailure(const KorvaRun& run, const std::string& message, const std::string& usageLine) {
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(run.err.starts_with("Error: " + message + "\nUsage:\n  " + usageLine + "\n")) << run.err;
  EXPECT_TRUE(run.err.ends_with("\n" + message + "\n")) << run.err;
}

// The widths are minimums: "korva-slot-1" is padded from 12 to 20 characters, while a longer value
// is not cut and pushes the rest to the right. The token comes last and unpadded, so a row has no
// trailing spaces.
std::string forgejoRow(const std::string& slot, const std::string& user, const std::string& created,
                       const std::string& token) {
  return fmt::format("{:<20} {:<30} {:<8} {}\n", slot, user, created, token);
}

std::string matrixRow(const std::string& slot, const std::string& user, const std::string& created,
                      const std::string& mxid, const std::string& token) {
  return fmt::format("{:<20} {:<20} {:<8} {:<45} {}\n", slot, user, created, mxid, token);
}

// The heading goes through the same row function as the data, so a changed column width moves
// both; the line of dashes has its own fixed length.
const std::string kForgejoHead =
    forgejoRow("SLOT", "USERNAME", "CREATED", "TOKEN") + std::string(90, '-') + "\n";
const std::string kMatrixHead =
    matrixRow("SLOT", "USERNAME", "CREATED", "MXID", "TOKEN") + std::string(120, '-') + "\n";
const std::string kForgejoUsage = "korva forgejo provision [flags]";
const std::string kMatrixUsage = "korva matrix provision [flags]";

// Gives the full argument list kubectl should receive. "--" ends kubectl's own arguments, and the
// rest runs in the container: masCall({"issue-compatibility-token", "claude-tbq-1"}) has seven
// fixed words and two from the tail, nine in all.
std::vector<std::string> masCall(std::vector<std::string> tail, const std::string& ns = "matrix") {
  std::vector<std::string> call = {
      "exec", "-n", ns, "deployment/matrix-matrix-authentication-service", "--", "mas-cli", "manage"};
  call.insert(call.end(), tail.begin(), tail.end());
  return call;
}

class ProvisionCli : public ::testing::Test {
 protected:
  KorvaRun forgejo(std::vector<std::string> args) {
    args.insert(args.begin(),
                {"forgejo", "provision", "--host", forge.host(), "--email-domain", "bots.example"});
    // HOME is set after the fake's own environment is copied, so the temporary directory wins and
    // --save writes there.
    auto env = forge.clientEnv();
    env["HOME"] = home.path();
    return runKorva(KorvaInvocation{std::move(args), env});
  }
  // An empty path means the directory of the fake kubectl; a test passes another one to run korva
  // where no kubectl can be found.
  KorvaRun matrix(std::vector<std::string> args, std::string path = "") {
    args.insert(args.begin(), {"matrix", "provision"});
    return runKorva(KorvaInvocation{std::move(args),
                                    {{"HOME", home.path()}, {"PATH", path.empty() ? mas.path() : path}}});
  }
  std::string credentials() const { return home.file(".config/korva/credentials.json"); }
  // Reads the file afresh at each call and throws if it is missing or not JSON, so call it only
  // after a run that saved.
  nlohmann::json savedRecords() const { return nlohmann::json::parse(readFile(credentials())); }
  // The newest token is the one a run has just printed or saved. back() on an empty list is
  // undefined, which is why the tests assert that the run succeeded before they ask for a token.
  std::string forgejoToken(const std::string& user) const { return forge.tokens(user).back().second; }
  std::string matrixToken(const std::string& user) const { return mas.tokens(user).back(); }

  FakeForgejoAdmin forge;
  FakeMas mas;
  TempDir home;
};

TEST_F(ProvisionCli, ForgejoProvisionsSlotsAndSavesTheirTokens) {
  // One of the two accounts exists beforehand, so a single run covers both values of the CREATED
  // column: "yes" for claude-tbq-1 and "no" for claude-tbq-2.
  forge.addUser("claude-tbq-2");
  forge.addRepo("team", "tool");
  KorvaRun run = forgejo({"--operator", "tbq", "--slot", "korva-slot-1", "--slot", "korva-slot-2", "--repo",
                          "team/tool", "--save"});
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, kForgejoHead +
                         forgejoRow("korva-slot-1", "claude-tbq-1", "yes", forgejoToken("claude-tbq-1")) +
                         forgejoRow("korva-slot-2", "claude-tbq-2", "no", forgejoToken("claude-tbq-2")));
  // Compared as text rather than parsed, which also fixes the two-space indent, the sorted keys
  // and the final line break.
  EXPECT_EQ(readFile(credentials()),
            "{\n  \"korva-slot-1\": {\n    \"forgejo_token\": \"" + forgejoToken("claude-tbq-1") +
                "\",\n    \"forgejo_username\": \"claude-tbq-1\"\n  },\n  \"korva-slot-2\": {\n"
                "    \"forgejo_token\": \"" +
                forgejoToken("claude-tbq-2") + "\",\n    \"forgejo_username\": \"claude-tbq-2\"\n  }\n}\n");
  struct stat info {};
  ASSERT_EQ(::stat(credentials().c_str(), &info), 0);
  // The mask drops the file type bits from st_mode and leaves the permissions: read and write for
  // the owner, nothing for others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(forge.collaborators("team", "tool"),
            (std::map<std::string, std::string>{{"claude-tbq-1", "write"}, {"claude-tbq-2", "write"}}));
  // Passwords that reached the server must show up neither in the printed table nor in the saved
  // file.
  for (const std::string& password : forge.passwordsSeen()) {
    EXPECT_EQ(run.out.find(password), std::string::npos);
    EXPECT_EQ(readFile(credentials()).find(password), std::string::npos);
  }

  // Without --operator the user name is the slot name plus "-bot", so korva-slot-3 becomes
  // korva-slot-3-bot.
  KorvaRun json = forgejo({"--slot", "korva-slot-3", "--format", "json"});
  ASSERT_EQ(json.exitStatus, 0) << json.err;
  EXPECT_EQ(json.out,
            "[\n  {\n    \"Slot\": \"korva-slot-3\",\n    \"Username\": \"korva-slot-3-bot\",\n"
            "    \"Token\": \"" +
                forgejoToken("korva-slot-3-bot") + "\",\n    \"Created\": true\n  }\n]\n");
  KorvaRun shell = forgejo({"--slot", "korva-slot-4", "--format", "shell"});
  ASSERT_EQ(shell.exitStatus, 0) << shell.err;
  EXPECT_EQ(shell.out, "--slot-token korva-slot-4=" + forgejoToken("korva-slot-4-bot") + "\n");
}

TEST_F(ProvisionCli, ForgejoErrors) {
  // Set before the refused cases but met only by the last run, because those cases must end before
  // any request is sent.
  forge.forge().on("PATCH", "admin/users/korva-slot-9-bot", jsonResponse(500, R"({"message":"db down"})"));
  const struct {
    std::vector<std::string> args;
    std::string message;
  } refused[] = {
      {{"--save"}, "at least one --slot is required"},
      {{"--slot", "", "--save"}, "--slot must not be empty"},
      {{"--slot", "korva-slot-1", "--agent", "", "--save"}, "--agent must not be empty"},
      {{"--slot", "korva-slot-1", "--slot", "a;b", "--save"},
       "--slot \"a;b\" is not a valid slot name: use ASCII letters, digits, \".\", \"_\" and \"-\", "
       "beginning "
       "with a letter or digit"},
      {{"--slot", "korva-slot-1", "--repo", "opsowner", "--save"},
       "--repo \"opsowner\" must be in owner/repo format"},
  };
  // Each case passes --save, so a check that came too late could leave a credentials file; the two
  // expectations after the loop look for requests and for that file.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.message);
    expectFailure(forgejo(c.args), c.message, kForgejoUsage);
  }
  EXPECT_TRUE(forge.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(credentials()));

  // Slot 9 is named before slot 8 on purpose: slots are handled in the order given, so slot 8 must
  // never be reached. Had they been sorted first, korva-slot-8-bot would exist by the time slot 9
  // failed.
  expectFailure(forgejo({"--slot", "korva-slot-9", "--slot", "korva-slot-8", "--save"}),
                "setting password for \"korva-slot-9-bot\": set password for \"korva-slot-9-bot\": HTTP 500: "
                "{\"message\":\"db down\"}",
                kForgejoUsage);
  EXPECT_FALSE(forge.hasUser("korva-slot-8-bot")) << "the run stops at the first failing slot";
  EXPECT_TRUE(forge.hasUser("korva-slot-9-bot")) << "what was done stays done";
}

TEST_F(ProvisionCli, MatrixProvisionsSlotsAndTheDispatcher) {
  mas.addUser("claude-tbq-2", "Someone Else");
  // Neither warning may reach korva's standard error or be mistaken for the token: err has to be
  // empty, and the rows must carry the tokens the fake issued.
  mas.setTokenWarnings(
      "W1215 07:00:00.000000   12 warnings.go:70] client version is old\n"
      "WARN mas_config: the `matrix.secret` setting is deprecated\n");
  KorvaRun run = matrix({"--operator", "tbq", "--slot", "korva-slot-1", "--slot", "korva-slot-2",
                         "--dispatcher", "--homeserver", "https://chat.example", "--save"});
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out,
            kMatrixHead +
                matrixRow("korva-slot-1", "claude-tbq-1", "yes", "@claude-tbq-1:chat.example",
                          matrixToken("claude-tbq-1")) +
                matrixRow("korva-slot-2", "claude-tbq-2", "no", "@claude-tbq-2:chat.example",
                          matrixToken("claude-tbq-2")) +
                matrixRow("korva-dispatcher", "claude-tbq-dispatcher", "yes",
                          "@claude-tbq-dispatcher:chat.example", matrixToken("claude-tbq-dispatcher")));
  // Fixes the order as well as the arguments: each account is registered and given its token
  // before the next one starts, with the dispatcher last. No lookup comes before register-user,
  // even for claude-tbq-2, so that an account exists is learned from the registration itself.
  EXPECT_EQ(
      mas.calls(),
      (std::vector<std::vector<std::string>>{
          masCall({"register-user", "--yes", "--no-admin", "--display-name", "Claude TBQ-1", "claude-tbq-1"}),
          masCall({"issue-compatibility-token", "claude-tbq-1"}),
          masCall({"register-user", "--yes", "--no-admin", "--display-name", "Claude TBQ-2", "claude-tbq-2"}),
          masCall({"issue-compatibility-token", "claude-tbq-2"}),
          masCall({"register-user", "--yes", "--no-admin", "--display-name", "Claude TBQ Dispatcher",
                   "claude-tbq-dispatcher"}),
          masCall({"issue-compatibility-token", "claude-tbq-dispatcher"}),
      }));
  EXPECT_EQ(mas.displayName("claude-tbq-2"), "Someone Else") << "an existing account is left as it is";
  EXPECT_EQ(mas.displayName("claude-tbq-dispatcher"), "Claude TBQ Dispatcher");
  // Both sides are parsed, so key order and spacing do not count here. The doubled braces are
  // fmt's way of writing a literal brace, and each {} takes one token in the order of the
  // arguments.
  EXPECT_EQ(
      savedRecords(),
      nlohmann::json::parse(fmt::format(
          R"({{"korva-dispatcher":{{"matrix_token":"{}","matrix_mxid":"@claude-tbq-dispatcher:chat.example"}},
                                    "korva-slot-1":{{"matrix_token":"{}","matrix_mxid":"@claude-tbq-1:chat.example"}},
                                    "korva-slot-2":{{"matrix_token":"{}","matrix_mxid":"@claude-tbq-2:chat.example"}}}})",
          matrixToken("claude-tbq-dispatcher"), matrixToken("claude-tbq-1"), matrixToken("claude-tbq-2"))));
}

TEST_F(ProvisionCli, MatrixFormatsAndServerNames) {
  KorvaRun json =
      matrix({"--slot", "korva-slot-2", "--format", "json", "--homeserver", "http://chat.example"});
  ASSERT_EQ(json.exitStatus, 0) << json.err;
  EXPECT_EQ(json.out,
            "[\n  {\n    \"slot\": \"korva-slot-2\",\n    \"username\": \"korva-slot-2-bot\",\n"
            "    \"mxid\": \"@korva-slot-2-bot:chat.example\",\n    \"token\": \"" +
                matrixToken("korva-slot-2-bot") + "\",\n    \"created\": true\n  }\n]\n");
  EXPECT_EQ(mas.displayName("korva-slot-2-bot"), "Claude (korva-slot-2)");

  // "JSON" in capitals gives the table, since the format name is matched with its case. The slot
  // "reviewer" also shows naming without a number: claude-tbq-reviewer as the user, and "Claude
  // (reviewer)" as the display name even though an operator is given.
  KorvaRun table = matrix({"--slot", "reviewer", "--operator", "tbq", "--format", "JSON", "--homeserver",
                           "chat.example", "--namespace", "matrix"});
  ASSERT_EQ(table.exitStatus, 0) << table.err;
  EXPECT_EQ(table.out,
            kMatrixHead + matrixRow("reviewer", "claude-tbq-reviewer", "yes",
                                    "@claude-tbq-reviewer:chat.example", matrixToken("claude-tbq-reviewer")));
  EXPECT_EQ(mas.displayName("claude-tbq-reviewer"), "Claude (reviewer)");
}

// What users paste as --homeserver comes down to the server name; anything else is refused before an
// account is touched, so no wrong user ID is ever saved.
TEST_F(ProvisionCli, MatrixServerNamesFromPastedHomeservers) {
  for (const std::string homeserver :
       {"https://matrix.test/", "http://matrix.test//", "matrix.test:8448", "https://[::1]:8448/"}) {
    SCOPED_TRACE(homeserver);
    // The same slot is saved in each round and its record overwritten, so the user ID has to be
    // checked inside the loop.
    KorvaRun run =
        matrix({"--slot", "korva-slot-3", "--format", "json", "--homeserver", homeserver, "--save"});
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    std::string server = homeserver.find("::1") != std::string::npos    ? "[::1]:8448"
                         : homeserver.find("8448") != std::string::npos ? "matrix.test:8448"
                                                                        : "matrix.test";
    EXPECT_EQ(savedRecords()["korva-slot-3"]["matrix_mxid"], "@korva-slot-3-bot:" + server);
  }
  // Taken after the accepted runs, which did call kubectl; the count must stand unchanged once the
  // refused values have been tried.
  size_t calls = mas.calls().size();
  for (const std::string homeserver : {"te st/x", "https://matrix.test/path", "matrix.test:port", "",
                                       "https://", "@evil:matrix.test", "ftp://matrix.test"}) {
    SCOPED_TRACE(homeserver);
    const std::string message = "--homeserver \"" + homeserver +
                                "\" is not a server name (host or host:port, e.g. matrix.example.org)";
    expectFailure(matrix({"--slot", "korva-slot-4", "--homeserver", homeserver, "--save"}), message,
                  kMatrixUsage);
  }
  EXPECT_EQ(mas.calls().size(), calls);
  // The file exists because the accepted runs above saved to it, so savedRecords() has something
  // to parse here.
  EXPECT_FALSE(savedRecords().contains("korva-slot-4"));
}

TEST_F(ProvisionCli, MatrixErrors) {
  // The line kubectl writes when a pod has several containers and none was chosen. It becomes part
  // of the quoted output in the failures below that happen inside the container.
  const std::string notice = "Defaulted container \"mas\" out of: mas, config (init)\n";
  TempDir emptyBin;
  expectFailure(matrix({"--save"}), "at least one --slot or --dispatcher is required", kMatrixUsage);
  expectFailure(matrix({"--dispatcher", "--slot", "korva-slot-1"}), "--dispatcher requires --operator",
                kMatrixUsage);
  expectFailure(matrix({"--slot", "korva-slot-1", "--agent", ""}), "--agent must not be empty", kMatrixUsage);
  EXPECT_TRUE(mas.calls().empty());

  // The message ends with a line break because the command's output follows it on a new line, and
  // a kubectl that never started has no output.
  expectFailure(matrix({"--slot", "korva-slot-1"}, emptyBin.path()),
                "slot korva-slot-1: register \"korva-slot-1-bot\": register-user \"korva-slot-1-bot\": exec: "
                "\"kubectl\": executable file not found in $PATH\n",
                kMatrixUsage);
  // Here kubectl itself fails before mas-cli runs, so the message has neither the container notice
  // nor the "command terminated" line.
  expectFailure(
      matrix({"--slot", "korva-slot-1", "--namespace", "chat"}),
      "slot korva-slot-1: register \"korva-slot-1-bot\": register-user \"korva-slot-1-bot\": exit status 1\n"
      "Error from server (NotFound): namespaces \"chat\" not found",
      kMatrixUsage);

  // Exit status 0 is not enough: output without an mct_ token counts as a failure, and the text is
  // quoted without its final line break.
  mas.answer("issue-compatibility-token", 0, "INFO mas_cli: nothing issued today\n");
  expectFailure(
      matrix({"--slot", "korva-slot-1", "--operator", "tbq", "--dispatcher"}),
      "slot korva-slot-1: issue token for \"claude-tbq-1\": issue-compatibility-token \"claude-tbq-1\": "
      "no mct_ token in output:\n" +
          notice + "INFO mas_cli: nothing issued today",
      kMatrixUsage);
  EXPECT_FALSE(mas.displayName("claude-tbq-dispatcher")) << "nothing after the failing account";

  // From here on the account is already registered by the run above, yet the run still goes on to
  // the token step and fails there.
  mas.answer("issue-compatibility-token", 1, "Error: database is locked\n");
  expectFailure(
      matrix({"--slot", "korva-slot-1", "--operator", "tbq"}),
      "slot korva-slot-1: issue token for \"claude-tbq-1\": issue-compatibility-token \"claude-tbq-1\": "
      "exit status 1\n" +
          notice + "Error: database is locked\ncommand terminated with exit code 1",
      kMatrixUsage);

  // A run that issued a token and then failed: the error must not show it.
  mas.answer("issue-compatibility-token", 1,
             "Compatibility token issued: mct_S3cretT0ken\nError: audit log full\n");
  // Only the token's secret part is replaced, by mct_xxxxx; the text around it stays, so the cause
  // "audit log full" can still be read.
  expectFailure(
      matrix({"--slot", "korva-slot-1", "--operator", "tbq"}),
      "slot korva-slot-1: issue token for \"claude-tbq-1\": issue-compatibility-token \"claude-tbq-1\": "
      "exit status 1\n" +
          notice +
          "Compatibility token issued: mct_xxxxx\nError: audit log full\ncommand terminated with exit code 1",
      kMatrixUsage);

  // A failure for the dispatcher begins with "dispatcher:" instead of "slot" and a slot name.
  mas.answer("register-user", 1, "Error: connection refused\n");
  expectFailure(
      matrix({"--operator", "tbq", "--dispatcher"}),
      "dispatcher: register \"claude-tbq-dispatcher\": register-user \"claude-tbq-dispatcher\": exit "
      "status 1\n" +
          notice + "Error: connection refused\ncommand terminated with exit code 1",
      kMatrixUsage);
  EXPECT_FALSE(std::filesystem::exists(credentials()));
}

// Tokens that could not be saved are printed, and the run ends with status 1 so that scripts notice.
TEST_F(ProvisionCli, MatrixWarnsForEachAccountItCannotSave) {
  writeFile(credentials(), "[broken");
  KorvaRun run = matrix({"--slot", "korva-slot-1", "--slot", "korva-slot-2", "--save"});
  ASSERT_EQ(run.exitStatus, 1) << run.err;
  const std::string prefix = "warning: could not save credentials for ";
  // The pattern stops after "json: ", leaving the parser's own wording open.
  const std::string cause = ": parsing " + credentials() + ": json: ";
  EXPECT_TRUE(run.err.starts_with(prefix + "korva-slot-1" + cause)) << run.err;
  EXPECT_NE(run.err.find("\n" + prefix + "korva-slot-2" + cause), std::string::npos) << run.err;
  // The closing error names both slots in one line, in addition to a warning for each, so the
  // second slot was still tried after the first could not be saved.
  const std::string failure = "could not save credentials for korva-slot-1, korva-slot-2";
  EXPECT_NE(run.err.find("\nError: " + failure + "\n"), std::string::npos) << run.err;
  EXPECT_TRUE(run.err.ends_with("\n" + failure + "\n")) << run.err;
  EXPECT_TRUE(run.out.starts_with(kMatrixHead)) << run.out;
  // Four line breaks are the heading, the dashes and one row for each of the two slots: both
  // tokens are printed although neither was saved.
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 4);
  // A file that cannot be parsed is left byte for byte as it was, not replaced by a new one.
  EXPECT_EQ(readFile(credentials()), "[broken");
}

TEST_F(ProvisionCli, BothCommandsKeepEachOthersFields) {
  auto record = [&](const std::string& slot) { return savedRecords()[slot]; };
  // Matrix saves first and Forgejo second, then Matrix again, so each command has to write into a
  // record that already holds the other's fields.
  ASSERT_EQ(matrix({"--slot", "korva-slot-1", "--homeserver", "chat.example", "--save"}).exitStatus, 0);
  ASSERT_EQ(forgejo({"--slot", "korva-slot-1", "--save"}).exitStatus, 0);
  nlohmann::json expected = {{"forgejo_token", forgejoToken("korva-slot-1-bot")},
                             {"forgejo_username", "korva-slot-1-bot"},
                             {"matrix_token", matrixToken("korva-slot-1-bot")},
                             {"matrix_mxid", "@korva-slot-1-bot:chat.example"}};
  EXPECT_EQ(record("korva-slot-1"), expected);

  ASSERT_EQ(matrix({"--slot", "korva-slot-1", "--homeserver", "chat.example", "--save"}).exitStatus, 0);
  // Confirms that the third run issued a second token. Otherwise the comparison below would also
  // pass with the old token still in the file.
  ASSERT_EQ(mas.tokens("korva-slot-1-bot").size(), 2u);
  expected["matrix_token"] = matrixToken("korva-slot-1-bot");
  EXPECT_EQ(record("korva-slot-1"), expected) << "the Forgejo fields stay";
}

TEST_F(ProvisionCli, ConcurrentProvisionsLoseNothing) {
  // Enough saves from each process that, without the file lock, their read-modify-writes overlap.
  constexpr int kSlots = 12;
  std::vector<std::string> slotArgs;
  for (int i = 1; i <= kSlots; ++i)
    slotArgs.insert(slotArgs.end(), {"--slot", fmt::format("korva-slot-{}", i)});
  auto withSave = [&](std::vector<std::string> extra) {
    extra.insert(extra.end(), slotArgs.begin(), slotArgs.end());
    extra.push_back("--save");
    return extra;
  };
  // std::launch::async forces a thread of its own for each run. With the default policy a run
  // could be deferred until get(), and the two would then follow each other without competing for
  // the file.
  auto forgejoRun = std::async(std::launch::async, [&] { return forgejo(withSave({})); });
  auto matrixRun = std::async(std::launch::async, [&] {
    return matrix(withSave({"--operator", "tbq", "--dispatcher", "--homeserver", "chat.example"}));
  });
  KorvaRun f = forgejoRun.get(), m = matrixRun.get();
  ASSERT_EQ(f.exitStatus, 0) << f.err;
  ASSERT_EQ(m.exitStatus, 0) << m.err;
  nlohmann::json saved = savedRecords();
  // Twelve slots shared by both commands and the dispatcher, which only the Matrix run writes,
  // make 13 records.
  ASSERT_EQ(saved.size(), kSlots + 1u) << saved.dump();
  for (int i = 1; i <= kSlots; ++i) {
    std::string slot = fmt::format("korva-slot-{}", i);
    // A field lost to an overlapping save fails the comparison instead of throwing, since
    // operator[] on a non-const JSON object adds a missing key as null. The names differ by
    // command: for slot 3 Forgejo has korva-slot-3-bot, while Matrix, run with an operator, has
    // claude-tbq-3.
    EXPECT_EQ(saved[slot]["forgejo_token"], forgejoToken(slot + "-bot")) << slot;
    EXPECT_EQ(saved[slot]["forgejo_username"], slot + "-bot") << slot;
    EXPECT_EQ(saved[slot]["matrix_token"], matrixToken(fmt::format("claude-tbq-{}", i))) << slot;
    EXPECT_EQ(saved[slot]["matrix_mxid"], fmt::format("@claude-tbq-{}:chat.example", i)) << slot;
  }
  EXPECT_EQ(saved["korva-dispatcher"]["matrix_token"], matrixToken("claude-tbq-dispatcher"));
}

}  // namespace
}  // namespace korva::testing
