// `issue view|list|create` and `comment` through the binary, against a fake Forgejo over HTTPS and real
// git checkouts for repository inference.
#include <gtest/gtest.h>

#include "support/fake_forgejo.h"
#include "support/git_repo.h"
#include "support/run_korva.h"
#include "support/test_ca.h"

namespace korva::testing {
namespace {

void expectFailure(const KorvaRun& run, const std::string& message, const std::string& usageLine) {
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(run.err.starts_with("Error: " + message + "\nUsage:\n  " + usageLine + "\n")) << run.err;
  EXPECT_TRUE(run.err.ends_with("\n" + message + "\n")) << run.err;
}

class IssueCli : public ::testing::Test {
 protected:
  KorvaRun korva(std::vector<std::string> args, std::string input = "", std::string dir = "") {
    args.insert(args.end(), {"--host", forge.host()});
    return runKorva(KorvaInvocation{std::move(args), forge.clientEnv(), std::move(input), std::move(dir)});
  }

  FakeForgejo forge;
  TempDir checkout;
};

TEST_F(IssueCli, ViewInfersTheRepositoryFromOrigin) {
  initGitRepo(checkout.path(), "main", "git@forge.example:team/tool.git");
  forge.on("GET", "repos/team/tool/issues/42",
           jsonResponse(200, issueJson({.number = 42,
                                        .title = "Crash on start",
                                        .body = "It crashes.",
                                        .author = "alice",
                                        .createdAt = "2024-05-01T23:30:00-04:00",
                                        .htmlUrl = "https://forge.example/team/tool/issues/42"})));
  forge.on("GET", "repos/team/tool/issues/42/comments",
           jsonResponse(200, jsonArray({commentJson({.id = 1,
                                                     .body = "Seen it too",
                                                     .author = "bob",
                                                     .createdAt = "2024-05-02T00:15:00+09:00"})})));
  KorvaRun run = korva({"issue", "view", "42", "--comments"}, "", checkout.path());
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.out,
            "# #42 Crash on start (open)\n\n"
            "@alice · 2024-05-01 · https://forge.example/team/tool/issues/42\n\n"
            "It crashes.\n"
            "\n---\n**@bob** · 2024-05-02 00:15\n\nSeen it too\n");
  EXPECT_EQ(run.err, "");
  auto requests = forge.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].headers.get("Authorization"), "token forgejo-token");
  EXPECT_EQ(requests[1].rawQuery, "limit=50");
}

TEST_F(IssueCli, ListPrintsTableAndJson) {
  forge.on(
      "GET", "repos/team/tool/issues",
      jsonResponse(200, jsonArray({issueJson({.number = 8,
                                              .title = "Short",
                                              .author = "alice",
                                              .createdAt = "2024-05-01T07:30:00Z",
                                              .htmlUrl = "https://forge.example/team/tool/issues/8"})})));
  KorvaRun table = korva({"issue", "ls", "--repo", "team/tool", "--state", "closed"});
  EXPECT_EQ(table.exitStatus, 0) << table.err;
  EXPECT_EQ(table.out, "INDEX  STATE      TITLE                                              AUTHOR\n" +
                           std::string(90, '-') +
                           "\n8      open       Short                                              alice\n");
  EXPECT_EQ(forge.requests().at(0).rawQuery, "type=issues&state=closed&limit=50");

  KorvaRun json = korva({"issue", "list", "--repo", "team/tool", "--json"});
  EXPECT_EQ(json.exitStatus, 0) << json.err;
  EXPECT_EQ(json.out,
            "[\n  {\n    \"number\": 8,\n    \"title\": \"Short\",\n    \"state\": \"open\",\n"
            "    \"author\": \"alice\",\n    \"created_at\": \"2024-05-01T07:30:00Z\",\n"
            "    \"url\": \"https://forge.example/team/tool/issues/8\"\n  }\n]\n");
}

TEST_F(IssueCli, CreateReadsTheBodyFromStandardInput) {
  forge.on("POST", "repos/team/tool/issues",
           jsonResponse(201, issueJson({.number = 77,
                                        .title = "Release notes",
                                        .htmlUrl = "https://forge.example/team/tool/issues/77"})));
  KorvaRun run =
      korva({"issue", "create", "team/tool", "--title", "Release notes", "--body", "ignored", "--stdin"},
            "# Notes\n\n- one\n");
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.out, "#77 Release notes\nhttps://forge.example/team/tool/issues/77\n");
  ASSERT_EQ(forge.requests().size(), 1u);
  EXPECT_EQ(forge.requests()[0].body, R"({"body":"# Notes\n\n- one\n","title":"Release notes"})");
}

TEST_F(IssueCli, CommentInfersTheRepositoryAndPrintsTheId) {
  initGitRepo(checkout.path(), "main", "https://forge.example:3000/team/tool.git");
  forge.on("POST", "repos/team/tool/issues/5/comments", jsonResponse(201, commentJson({.id = 9001})));
  KorvaRun run = korva({"comment", "5", "--stdin"}, "Done.\n", checkout.path());
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.out, "9001\n");
  ASSERT_EQ(forge.requests().size(), 1u);
  EXPECT_EQ(forge.requests()[0].body, R"({"body":"Done.\n"})");
}

TEST_F(IssueCli, ErrorsAreReportedWithUsage) {
  TempDir noOrigin;
  initGitRepo(noOrigin.path(), "main");
  forge.on("GET", "repos/team/tool/issues/404",
           jsonResponse(404, "{\"message\":\"issue does not exist\"}\n"));
  const std::string inference =
      "--repo not set and could not infer from git remote: git remote get-url origin: ";
  const struct {
    std::vector<std::string> args;
    std::string input;
    std::string dir;
    std::string message;
    std::string usage;
  } cases[] = {
      {{"issue", "view", "--repo", "team/tool", "abc"},
       "",
       "",
       "issue must be a positive integer, got \"abc\"",
       "korva issue view [repo] <issue> [flags]"},
      {{"issue", "view", "abc"},
       "",
       checkout.path(),
       inference + "exit status 128",
       "korva issue view [repo] <issue> [flags]"},
      {{"comment", "5", "--body", "x"},
       "",
       noOrigin.path(),
       inference + "exit status 2",
       "korva comment [repo] <issue> [flags]"},
      {{"comment", "team/tool", "5", "--stdin", "--body", "x"},
       "text",
       "",
       "--body and --stdin are mutually exclusive",
       "korva comment [repo] <issue> [flags]"},
      {{"comment", "team/tool", "5", "--stdin"},
       "",
       "",
       "comment body is empty; use --body or --stdin",
       "korva comment [repo] <issue> [flags]"},
      {{"issue", "create", "--repo", "team/tool"},
       "",
       "",
       "required flag(s) \"title\" not set",
       "korva issue create [owner/repo] [flags]"},
      {{"issue", "view", "team/tool", "404"},
       "",
       "",
       "Forgejo returned HTTP 404: {\"message\":\"issue does not exist\"}",
       "korva issue view [repo] <issue> [flags]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    expectFailure(korva(c.args, c.input, c.dir), c.message, c.usage);
  }
  EXPECT_EQ(forge.requests().size(), 1u);
}

// --host takes a host name; the https URL of a host, as users paste it, gives that host.
TEST_F(IssueCli, HostFlagTakesAHostNameNotAUrl) {
  forge.on("GET", "repos/team/tool/issues", jsonResponse(200, "[]"));
  for (const std::string& pasted :
       std::vector<std::string>{"https://" + forge.host(), "https://" + forge.host() + "/"}) {
    KorvaRun run = runKorva(
        KorvaInvocation{{"issue", "list", "--repo", "team/tool", "--host", pasted}, forge.clientEnv()});
    EXPECT_EQ(run.exitStatus, 0) << run.err;
  }
  for (const std::string& url : std::vector<std::string>
       {"http://" + forge.host(), "https://" + forge.host() + "/api/v1", "https://", "forge example"}) {
    SCOPED_TRACE(url);
    KorvaRun run =
        runKorva(KorvaInvocation{{"issue", "list", "--repo", "team/tool", "--host", url}, forge.clientEnv()});
    expectFailure(run, "invalid argument \"" + url + "\" for \"--host\" flag: takes a host name, not a URL",
                  "korva issue list [flags]");
  }
  EXPECT_EQ(forge.requests().size(), 2u);
}

TEST_F(IssueCli, AnOriginCarryingATokenNeverShowsIt) {
  TempDir tokenOrigin;
  initGitRepo(tokenOrigin.path(), "main", "https://bot:Sup3rSecretT0ken@forge.example");
  KorvaRun run = korva({"comment", "5", "--body", "x"}, "", tokenOrigin.path());
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.err.find("Sup3rSecretT0ken"), std::string::npos) << run.err;
  for (const auto& request : forge.requests())
    EXPECT_EQ(request.rawPath.find("Sup3rSecretT0ken"), std::string::npos) << request.rawPath;
}

TEST_F(IssueCli, CommentsUnderTheSlotsOwnAccount) {
  TempDir config;
  writeFile(config.file("credentials.json"),
            R"({"korva-slot-3":{"forgejo_token":"slot-3-token","forgejo_username":"slot-3-bot"}})");
  forge.on("POST", "repos/team/tool/issues/5/comments", jsonResponse(201, commentJson({.id = 12})));
  KorvaRun run = runKorva({"comment", "team/tool", "5", "--body", "On it.", "--host", forge.host()},
                          {{"SSL_CERT_FILE", TestCa::get().caFile()},
                           {"KORVA_SLOT", "korva-slot-3"},
                           {"KORVA_CREDENTIALS_PATH", config.file("credentials.json")}});
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.out, "12\n");
  ASSERT_EQ(forge.requests().size(), 1u);
  EXPECT_EQ(forge.requests()[0].headers.get("Authorization"), "token slot-3-token");
}

TEST_F(IssueCli, WithoutATokenNothingIsSent) {
  KorvaRun run = runKorva({"issue", "list", "--repo", "team/tool", "--host", forge.host()},
                          {{"SSL_CERT_FILE", TestCa::get().caFile()}});
  expectFailure(
      run,
      "no Forgejo token found; set FORGEJO_TOKEN, run 'korva forgejo provision --save', or configure tea",
      "korva issue list [flags]");
  EXPECT_TRUE(forge.requests().empty());
}

}  // namespace
}  // namespace korva::testing
