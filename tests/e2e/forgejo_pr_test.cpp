// The `pr` group through the binary, against a fake Forgejo over HTTPS and real git checkouts for the
// repository and the current branch.
#include <gtest/gtest.h>

#include "support/fake_forgejo.h"
#include "support/git_repo.h"
#include "support/run_korva.h"

namespace korva::testing {
namespace {

// Runs the binary as a separate process for each command and checks three things: its exit status,
// its two output streams and the requests that reached the fake server. A reply must be registered
// with `forge.on` before the run that needs it. gtest builds a new fixture for each test, so
// request counts start from zero. Tests that let korva infer the repository or branch prepare the
// checkout first and pass its path as `dir`.
class PrCli : public ::testing::Test {
 protected:
  // Appending --host last sends the run to the fake wherever the test put its own flags. `args` is
  // taken by value, so the insertion leaves the caller's vector alone. Tests that leave `dir`
  // empty name the repository with --repo, since they have no checkout to infer it from.
  KorvaRun korva(std::vector<std::string> args, std::string input = "", std::string dir = "") {
    args.insert(args.end(), {"--host", forge.host()});
    return runKorva(KorvaInvocation{std::move(args), forge.clientEnv(), std::move(input), std::move(dir)});
  }

  // The message has to appear twice: after "Error: " ahead of the usage, and again as the last
  // line. Only the two ends are compared, so the flag list between them can change freely. Pass
  // `message` without a trailing newline, because one is added here.
  void expectFailure(const KorvaRun& run, const std::string& message, const std::string& usageLine) {
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with("Error: " + message + "\nUsage:\n  " + usageLine + "\n")) << run.err;
    EXPECT_TRUE(run.err.ends_with("\n" + message + "\n")) << run.err;
  }

  FakeForgejo forge;
  // Starts as a plain directory and becomes a repository only once a test calls initGitRepo. The
  // error cases rely on the plain state.
  TempDir checkout;
};

TEST_F(PrCli, CreateOpensFromTheCurrentBranch) {
  // The ssh user, host, port and ".git" must all drop out of the remote: the reply below is
  // registered under team/tool only. The other tests use the "forge:" and "git@host:" forms for
  // the same result.
  initGitRepo(checkout.path(), "feature/login", "ssh://git@forge.example:2222/team/tool.git");
  // The relative name is found because korva runs inside the checkout. --body is given as well, to
  // show that the file wins.
  writeFile(checkout.file("pr-body.md"), "Closes #12\n");
  forge.on("POST", "repos/team/tool/pulls",
           jsonResponse(201, pullJson({.number = 31,
                                       .title = "Add login",
                                       .htmlUrl = "https://forge.example/team/tool/pulls/31"})));
  KorvaRun run =
      korva({"pr", "create", "--title", "Add login", "--body", "unused", "--body-file", "pr-body.md"}, "",
            checkout.path());
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.out, "#31 Add login\nhttps://forge.example/team/tool/pulls/31\n");
  ASSERT_EQ(forge.requests().size(), 1u);
  // In the raw string `\n` is a backslash and an n, the JSON escape for the file's final newline.
  // The comparison is byte for byte, so the key order counts too. No --base was given, hence
  // "main".
  EXPECT_EQ(forge.requests()[0].body,
            R"({"base":"main","body":"Closes #12\n","head":"feature/login","title":"Add login"})");
}

TEST_F(PrCli, CreateOnADetachedCheckoutSendsAnEmptyHead) {
  initGitRepo(checkout.path(), "main", "forge:team/tool.git");
  // Detaching needs the repository from the line above. Without a branch name korva still sends
  // the request, with an empty head, and leaves the refusal to the server.
  detachHead(checkout.path());
  // The body ends in a newline that the expected message lacks, so korva must trim it before
  // quoting the reply.
  forge.on("POST", "repos/team/tool/pulls", jsonResponse(422, "{\"message\":\"head is empty\"}\n"));
  KorvaRun run =
      korva({"pr", "create", "--title", "T", "--base", "release", "--stdin"}, "body", checkout.path());
  expectFailure(run, "create PR: Forgejo returned HTTP 422: {\"message\":\"head is empty\"}",
                "korva pr create [flags]");
  ASSERT_EQ(forge.requests().size(), 1u);
  EXPECT_EQ(forge.requests()[0].body, R"({"base":"release","body":"body","head":"","title":"T"})");
}

TEST_F(PrCli, ListWithInheritedFlagsInEitherPlace) {
  forge.on("GET", "repos/team/tool/pulls",
           jsonResponse(200, jsonArray({pullJson({.number = 4,
                                                  .title = "Add login",
                                                  .author = "slot-bot",
                                                  .head = "feature/login",
                                                  .createdAt = "2024-05-01T09:30:00+02:00",
                                                  .htmlUrl = "https://forge.example/team/tool/pulls/4"})})));
  // Cells are padded to line up with the header: "4" fills seven characters and "open" eleven,
  // which puts the title under TITLE.
  const std::string table = "INDEX  STATE      TITLE                                    URL\n" +
                            std::string(90, '-') +
                            "\n4      open       Add login                                "
                            "https://forge.example/team/tool/pulls/4\n";
  for (auto args : {std::vector<std::string>{"pr", "--repo", "team/tool", "list"},
                    std::vector<std::string>{"pr", "ls", "--repo", "team/tool"}}) {
    KorvaRun run = korva(args);
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.out, table);
  }
  KorvaRun json = korva({"pr", "list", "--repo", "team/tool", "--state", "all", "--json"});
  EXPECT_EQ(json.exitStatus, 0) << json.err;
  // created_at keeps the server's text, offset included, unlike the shortened time in the comment
  // view.
  EXPECT_EQ(json.out,
            "[\n  {\n    \"number\": 4,\n    \"title\": \"Add login\",\n    \"state\": \"open\",\n"
            "    \"author\": \"slot-bot\",\n    \"head\": \"feature/login\",\n    \"base\": \"main\",\n"
            "    \"created_at\": \"2024-05-01T09:30:00+02:00\",\n"
            "    \"url\": \"https://forge.example/team/tool/pulls/4\"\n  }\n]\n");
  auto requests = forge.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].rawQuery, "state=open&limit=20");
  // Requests are kept in order: 0 and 1 come from the two table runs, 2 from the --json run. Only
  // the state differs, and the limit stays at 20.
  EXPECT_EQ(requests[2].rawQuery, "state=all&limit=20");
}

TEST_F(PrCli, ViewWithComments) {
  initGitRepo(checkout.path(), "main", "git@forge.example:team/tool.git");
  forge.on("GET", "repos/team/tool/pulls/9",
           jsonResponse(200, pullJson({.number = 9,
                                       .title = "Add login",
                                       .body = "Adds the page.",
                                       .author = "slot-bot",
                                       .head = "feature/login",
                                       .base = "main",
                                       .htmlUrl = "https://forge.example/team/tool/pulls/9"})));
  // Comments are fetched from the issue path under the same number, so --comments needs this
  // second reply besides the pull request itself.
  forge.on(
      "GET", "repos/team/tool/issues/9/comments",
      jsonResponse(
          200, jsonArray({commentJson(
                   {.id = 3, .body = "LGTM", .author = "rev", .createdAt = "2024-05-03T08:09:00+01:00"})})));
  KorvaRun run = korva({"pr", "view", "9", "--comments"}, "", checkout.path());
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  // The comment's 08:09:00+01:00 is shown as 08:09: seconds and offset are dropped, and the hour
  // is not shifted to 07:09 UTC.
  EXPECT_EQ(run.out,
            "# #9 Add login (open)\n\n"
            "@slot-bot · feature/login → main · https://forge.example/team/tool/pulls/9\n\n"
            "Adds the page.\n"
            "\n---\n**@rev** · 2024-05-03 08:09\n\nLGTM\n");
}

TEST_F(PrCli, MergeAndClose) {
  // An empty body with status 200 counts as success, so the number in "PR #12 merged." can only
  // come from the argument.
  forge.on("POST", "repos/team/tool/pulls/12/merge", FakeResponse{200, ""});
  forge.on("PATCH", "repos/team/tool/pulls/13",
           jsonResponse(201, pullJson({.number = 13, .state = "closed"})));
  KorvaRun merged = korva({"pr", "merge", "12", "--repo", "team/tool", "--style", "rebase"});
  EXPECT_EQ(merged.exitStatus, 0) << merged.err;
  EXPECT_EQ(merged.out, "PR #12 merged.\n");
  KorvaRun closed = korva({"pr", "close", "13", "--repo", "team/tool"});
  EXPECT_EQ(closed.exitStatus, 0) << closed.err;
  EXPECT_EQ(closed.out, "PR #13 closed.\n");
  auto requests = forge.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, R"({"Do":"rebase"})");
  EXPECT_EQ(requests[1].method, "PATCH");
  EXPECT_EQ(requests[1].body, R"({"state":"closed"})");
}

TEST_F(PrCli, ErrorsAreReportedWithUsage) {
  forge.on("POST", "repos/team/tool/pulls/12/merge", jsonResponse(405, "{\"message\":\"not mergeable\"}"));
  // Rows using the checkout path need a directory outside any git repository, parents included;
  // that is where status 128 comes from. The missing.md row passes --head so that the branch
  // lookup cannot fail in its place.
  const struct {
    std::vector<std::string> args;
    std::string dir;
    std::string message;
    std::string usage;
  } cases[] = {
      // Outside a checkout: the number is judged before the repository is inferred.
      {{"pr", "merge", "abc"},
       checkout.path(),
       "PR number must be a positive integer, got \"abc\"",
       "korva pr merge <number> [flags]"},
      {{"pr", "close", "0"},
       checkout.path(),
       "PR number must be a positive integer, got \"0\"",
       "korva pr close <number> [flags]"},
      {{"pr", "view", "7"},
       checkout.path(),
       "--repo not set and could not infer from git remote: git remote get-url origin: exit status 128",
       "korva pr view <number> [flags]"},
      {{"pr", "create", "--repo", "team/tool", "--title", "T"},
       checkout.path(),
       "--head not set and could not determine current branch: exit status 128",
       "korva pr create [flags]"},
      {{"pr", "create", "--repo", "team/tool", "--head", "x", "--title", "T", "--body-file", "missing.md"},
       checkout.path(),
       "reading missing.md: open missing.md: no such file or directory",
       "korva pr create [flags]"},
      {{"pr", "create", "--repo", "team/tool"},
       "",
       "required flag(s) \"title\" not set",
       "korva pr create [flags]"},
      {{"pr", "view", "1", "2", "--repo", "team/tool"},
       "",
       "accepts 1 arg(s), received 2",
       "korva pr view <number> [flags]"},
      {{"pr", "merge", "12", "--repo", "team/tool"},
       "",
       "merge PR #12: Forgejo returned HTTP 405: {\"message\":\"not mergeable\"}",
       "korva pr merge <number> [flags]"},
  };
  for (const auto& c : cases) {
    // Names the row in any failure reported from inside expectFailure.
    SCOPED_TRACE(c.message);
    expectFailure(korva(c.args, "", c.dir), c.message, c.usage);
  }
  // Of the eight rows only the last may reach the server; the other seven must fail before sending
  // anything. Its body also shows that the merge style defaults to squash.
  ASSERT_EQ(forge.requests().size(), 1u);
  EXPECT_EQ(forge.requests()[0].body, R"({"Do":"squash"})");
}

}  // namespace
}  // namespace korva::testing
