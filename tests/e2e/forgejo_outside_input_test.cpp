// The Forgejo commands against input they must not trust: an unreadable standard input, tokens with
// control characters, redirects of requests that change state, passwords in --host, huge error pages and
// headers, control characters in what Forgejo returns, and broken token files. Through the binary,
// against a fake Forgejo over HTTPS.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/child_process.h"
#include "support/fake_forgejo.h"
#include "support/fake_forgejo_actions.h"
#include "support/run_korva.h"
#include "support/stalled_server.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace korva::testing {
namespace {

using namespace std::chrono_literals;

// The last line a failing command writes: the message alone.
bool endsWithMessage(const KorvaRun& run, const std::string& message) {
  return run.exitStatus == 1 && run.out.empty() && run.err.starts_with("Error: " + message + "\n") &&
         run.err.ends_with("\n" + message + "\n");
}

class OutsideInput : public ::testing::Test {
 protected:
  std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) {
    auto all = forge.clientEnv();
    all["HOME"] = home.path();
    for (auto& [name, value] : extra) all[name] = value;
    return all;
  }
  KorvaRun korva(std::vector<std::string> args, std::map<std::string, std::string> extra = {}) {
    args.insert(args.end(), {"--host", forge.host()});
    return runKorva(KorvaInvocation{std::move(args), env(std::move(extra))});
  }
  // korva with its standard input redirected by the shell ("<&-" closes it).
  KorvaRun korvaWithStdin(const std::string& redirect, std::vector<std::string> args) {
    args.insert(args.end(), {"--host", forge.host()});
    ChildSpec spec{.argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" " + redirect, korvaBinary()}};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    for (auto& [name, value] : env({{"PATH", "/usr/bin:/bin"}})) spec.env.push_back(name + "=" + value);
    ChildProcess child(spec);
    KorvaRun run;
    run.exitStatus = child.wait(30s).value_or(-1);
    run.out = child.out();
    run.err = child.err();
    return run;
  }
  std::string api(const std::string& path) const { return "https://" + forge.host() + "/api/v1/" + path; }

  FakeForgejo forge;
  TempDir home;
};

TEST_F(OutsideInput, AnUnreadableStandardInputIsAnError) {
  const std::vector<std::string> commands[] = {
      {"comment", "5", "--repo", "team/tool", "--stdin"},
      {"issue", "create", "team/tool", "--title", "t", "--stdin"},
      {"pr", "create", "--repo", "team/tool", "--title", "t", "--head", "feature", "--stdin"},
  };
  for (const auto& args : commands) {
    KorvaRun closed = korvaWithStdin("<&-", args);
    EXPECT_TRUE(endsWithMessage(closed, "reading stdin: bad file descriptor")) << args[0] << "\n"
                                                                               << closed.err;
    KorvaRun directory = korvaWithStdin("</", args);
    EXPECT_TRUE(endsWithMessage(directory, "reading stdin: is a directory")) << args[0] << "\n"
                                                                             << directory.err;
  }
  EXPECT_TRUE(forge.requests().empty());
}

TEST_F(OutsideInput, TokensWithControlCharactersAreRefusedBeforeSending) {
  const std::string url = api("repos/team/tool/issues/5/comments");
  for (const char* token : {"abc\n", "abc\r\nX-Injected: evil",
                            "a\x7f"
                            "b"}) {
    KorvaRun run = korva({"comment", "5", "--repo", "team/tool", "--body", "hi"}, {{"FORGEJO_TOKEN", token}});
    EXPECT_TRUE(endsWithMessage(
        run, "Post \"" + url + "\": net/http: invalid header field value for \"Authorization\""))
        << run.err;
  }
  // From the slot's record in the credentials file too.
  writeFile(home.file("credentials.json"), R"({"korva-slot-1":{"forgejo_token":"abc\r\nX-Injected: evil"}})");
  KorvaRun stored = korva({"issue", "list", "--repo", "team/tool"},
                          {{"FORGEJO_TOKEN", ""},
                           {"KORVA_SLOT", "korva-slot-1"},
                           {"KORVA_CREDENTIALS_PATH", home.file("credentials.json")}});
  EXPECT_TRUE(endsWithMessage(stored, "Get \"" +
                                          api("repos/team/tool/issues?type=issues&state=open&limit=50") +
                                          "\": net/http: invalid header field value for \"Authorization\""))
      << stored.err;
  EXPECT_TRUE(forge.requests().empty());
}

TEST_F(OutsideInput, RedirectsThatWouldDropTheMethodOrBodyAreErrors) {
  const std::string moved = "/api/v1/repos/team/tool/pulls/3/elsewhere";
  forge.on("PATCH", "repos/team/tool/pulls/3", FakeResponse{301, "", {{"Location", moved}}});
  KorvaRun closed = korva({"pr", "close", "3", "--repo", "team/tool"});
  EXPECT_TRUE(endsWithMessage(
      closed, "close PR #3: Patch \"" + api("repos/team/tool/pulls/3") +
                  "\": refusing to follow the 301 redirect to \"https://" + forge.host() + moved +
                  "\": a PATCH request may follow only 307 and 308, which keep its method and body"))
      << closed.err;

  forge.on("POST", "repos/team/tool/pulls/3/merge", FakeResponse{302, "", {{"Location", moved}}});
  KorvaRun merged = korva({"pr", "merge", "3", "--repo", "team/tool"});
  EXPECT_EQ(merged.exitStatus, 1);
  EXPECT_NE(
      merged.err.find("refusing to follow the 302 redirect to \"https://" + forge.host() + moved + "\""),
      std::string::npos)
      << merged.err;
  EXPECT_EQ(forge.server().requestsTo("", moved).size(), 0u);

  // 307 and 308 keep method and body, and are followed.
  forge.on("PATCH", "repos/team/tool/pulls/4", FakeResponse{307, "", {{"Location", moved}}});
  forge.on("PATCH", "repos/team/tool/pulls/3/elsewhere", jsonResponse(201, pullJson({.number = 4})));
  KorvaRun kept = korva({"pr", "close", "4", "--repo", "team/tool"});
  EXPECT_EQ(kept.exitStatus, 0) << kept.err;
  EXPECT_EQ(kept.out, "PR #4 closed.\n");
  auto followed = forge.server().requestsTo("PATCH", moved);
  ASSERT_EQ(followed.size(), 1u);
  EXPECT_EQ(followed[0].body, R"({"state":"closed"})");
}

TEST_F(OutsideInput, PasswordsInUrlsAreNeverShown) {
  StalledServer unused;  // a port; the password must not appear whatever fails
  KorvaRun run = runKorva(KorvaInvocation{
      {"issue", "view", "7", "--repo", "team/tool", "--host", "user:hunter2@127.0.0.1:1"}, env()});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.err.find("hunter2"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("invalid argument \"user:xxxxx@127.0.0.1:1\" for \"--host\" flag: takes a host name, "
                         "not a URL"),
            std::string::npos)
      << run.err;
}

TEST_F(OutsideInput, ErrorPagesAreCutAt4KiB) {
  std::string page = "<html>" + std::string(5 * 1024 * 1024, 'x') + "</html>";
  forge.on("GET", "repos/team/tool/issues/7", FakeResponse{502, page});
  KorvaRun run = korva({"issue", "view", "7", "--repo", "team/tool"});
  EXPECT_TRUE(endsWithMessage(
      run, "Forgejo returned HTTP 502: " + page.substr(0, 4096) + "... [5242893 bytes in all, cut at 4096]"))
      << run.err.size();
}

TEST_F(OutsideInput, AHugeResponseHeaderIsNamed) {
  forge.on("GET", "repos/team/tool/issues/7",
           FakeResponse{200, "{}", {{"X-Padding", std::string(1024 * 1024, 'p')}}});
  KorvaRun run = korva({"issue", "view", "7", "--repo", "team/tool"});
  EXPECT_TRUE(
      endsWithMessage(run, "Get \"" + api("repos/team/tool/issues/7") + "\": response header too large"))
      << run.err.substr(0, 2000);
}

TEST_F(OutsideInput, ControlCharactersFromForgejoAreShownNotObeyed) {
  forge.on(
      "GET", "repos/team/tool/issues/7",
      jsonResponse(200, issueJson({.number = 7,
                                   .title = "Title\x1b[31m red\nsecond",
                                   .body = std::string("line\tone\r\nbell\a nul") + '\0' + " c1\u009b2J\n",
                                   .author = "ev\x1bil",
                                   .createdAt = "2024-05-01T09:30:00Z",
                                   .htmlUrl = "https://forge.example/7"})));
  KorvaRun view = korva({"issue", "view", "7", "--repo", "team/tool"});
  EXPECT_EQ(view.exitStatus, 0) << view.err;
  EXPECT_EQ(view.out,
            "# #7 Title^[[31m red^Jsecond (open)\n\n"
            "@ev^[il · 2024-05-01 · https://forge.example/7\n\n"
            "line\tone^M\nbell^G nul^@ c1^[[2J\n\n");

  forge.on("GET", "repos/team/tool/issues",
           jsonResponse(
               200, jsonArray({issueJson({.number = 8, .title = "two\nlines\tand tab", .author = "a"})})));
  KorvaRun table = korva({"issue", "list", "--repo", "team/tool"});
  EXPECT_EQ(table.exitStatus, 0) << table.err;
  EXPECT_NE(table.out.find("\n8      open       two^Jlines^Iand tab" + std::string(50 - 19, ' ') + " a\n"),
            std::string::npos)
      << table.out;

  // JSON stays exact.
  KorvaRun json = korva({"issue", "list", "--repo", "team/tool", "--json"});
  EXPECT_NE(json.out.find(R"("title": "two\nlines\tand tab")"), std::string::npos) << json.out;
}

TEST_F(OutsideInput, TableTitlesAreCutAtWholeCharacters) {
  std::string emoji;
  for (int i = 0; i < 11; ++i) emoji += "\U0001F600";
  forge.on(
      "GET", "repos/team/tool/pulls",
      jsonResponse(200, jsonArray({pullJson(
                            {.number = 3, .title = "a" + emoji, .htmlUrl = "https://forge.example/p/3"})})));
  KorvaRun table = korva({"pr", "list", "--repo", "team/tool"});
  EXPECT_EQ(table.exitStatus, 0) << table.err;
  // 36 bytes at most: "a" and eight emoji (33 bytes), never part of the ninth; padded to 40 characters.
  std::string cut = "a" + emoji.substr(0, 32) + "...";
  EXPECT_NE(table.out.find("\n3      open       " + cut + std::string(40 - 12, ' ') +
                           " https://forge.example/p/3\n"),
            std::string::npos)
      << table.out;
}

TEST_F(OutsideInput, BrokenTokenFilesAreNamedOnceAndSkipped) {
  const std::string message =
      "no Forgejo token found; set FORGEJO_TOKEN, run 'korva forgejo provision --save', or configure tea";
  const std::string credentials = home.file("credentials.json");
  const std::string tea = home.file(".config/tea/config.yml");
  const struct {
    std::string credentials;  // "" for none; "/" makes the path a directory
    std::string tea;          // "" for none
    std::string warning;
  } cases[] = {
      {"{not json", "", "warning: skipping credentials file: parsing " + credentials + ": "},
      {"/", "", "warning: skipping credentials file: read " + credentials + ": is a directory\n"},
      {"", "logins: [\n", "warning: skipping tea config: parsing " + tea + ": "},
      {"", "logins: {url: x}\n",
       "warning: skipping tea config: parsing " + tea + ": \"logins\" is not a list\n"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(credentials);
    std::filesystem::remove_all(tea);
    if (c.credentials == "/")
      std::filesystem::create_directories(credentials);
    else if (!c.credentials.empty())
      writeFile(credentials, c.credentials);
    if (!c.tea.empty()) writeFile(tea, c.tea);
    KorvaRun run = korva(
        {"issue", "list", "--repo", "team/tool"},
        {{"FORGEJO_TOKEN", ""}, {"KORVA_SLOT", "korva-slot-1"}, {"KORVA_CREDENTIALS_PATH", credentials}});
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_TRUE(run.err.starts_with(c.warning)) << run.err;
    EXPECT_EQ(run.err.find("warning:", 1), std::string::npos) << "one warning only: " << run.err;
    EXPECT_TRUE(run.err.ends_with("\n" + message + "\n")) << run.err;
  }
  // A missing file is no warning.
  std::filesystem::remove_all(credentials);
  std::filesystem::remove_all(tea);
  KorvaRun quiet =
      korva({"issue", "list", "--repo", "team/tool"},
            {{"FORGEJO_TOKEN", ""}, {"KORVA_SLOT", "korva-slot-1"}, {"KORVA_CREDENTIALS_PATH", credentials}});
  EXPECT_TRUE(quiet.err.starts_with("Error: " + message + "\n")) << quiet.err;
  EXPECT_TRUE(forge.requests().empty());
}

// A Forgejo that accepts the connection and never answers ends `ci logs` at its 30-second limit.
TEST(OutsideInputCi, AStalledForgejoEndsInATimeOut) {
  StalledServer stalled;
  KorvaRun run = runKorva(KorvaInvocation{{"ci", "logs", "--host", stalled.host()}, {{"FORGEJO_TOKEN", "t"}}},
                          std::chrono::seconds(90));
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_NE(run.err.find("Get \"https://" + stalled.host() + "/api/v1/"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("timed out"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace korva::testing
