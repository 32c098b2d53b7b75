/*
 * Runs the pull request commands (create, list, view, merge, close) against a fake Forgejo and
 * checks both sides: the request that was sent and the text or error that came back. Each test
 * registers answers by method and path, runs a command with options that share one group holding
 * host and repository, then reads the captured output and the recorded requests. Where a path has
 * several answers, they are used up in order, so the order of the calls matters.
 */
#include "forgejo/pr.h"

#include <gtest/gtest.h>

#include "support/fake_forgejo.h"
#include "support/io_capture.h"
#include "support/temp_dir.h"

namespace korva::forgejo {
namespace {

using testing::CapturedIo;
using testing::FakeForgejo;
using testing::FakeResponse;
using testing::jsonResponse;
using testing::PullFixture;

// googletest builds a new fixture for each test, so registered answers and recorded requests do
// not carry over from one test to the next.
class PrCommands : public ::testing::Test {
 protected:
  FakeForgejo forge;
  // Reads forge.host(), so it must stay below forge. The commands' options take this shared
  // pointer, which lets one group serve several runs.
  std::shared_ptr<const PrOptions> group = std::make_shared<PrOptions>(PrOptions{forge.host(), "team/tool"});
  CapturedIo io;

  PrCommands() { io.env = forge.clientEnvironment(); }

  // A complete set of options that works as it stands; tests change just the field they are about.
  PrCreateOptions createOptions() {
    return {.group = group,
            .title = "Add login",
            .body = "",
            .bodyFile = "",
            .stdinBody = false,
            .base = "main",
            .head = "feature/login"};
  }
};

TEST_F(PrCommands, CreateSendsTheFourFieldsAndPrintsTheNewPullRequest) {
  forge.on("POST", "repos/team/tool/pulls",
           jsonResponse(201, testing::pullJson({.number = 31,
                                                .title = "Add login",
                                                .htmlUrl = "https://forge.example/team/tool/pulls/31"})));
  auto opts = createOptions();
  opts.body = "Closes #12";
  // The surplus argument "extra" is accepted and leaves no trace in the request.
  ASSERT_TRUE(runPrCreate(opts, {"extra"}, io.io)) << io.err.str();
  // Number and URL come from the server's answer, since neither is known before the pull request
  // exists.
  EXPECT_EQ(io.out.str(), "#31 Add login\nhttps://forge.example/team/tool/pulls/31\n");
  auto requests = forge.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body,
            R"({"base":"main","body":"Closes #12","head":"feature/login","title":"Add login"})");
}

// The flag text is set in all three cases and the file in two, so each case shows which source
// wins: standard input over the file, the file over the flag.
TEST_F(PrCommands, CreateBodyComesFromStdinThenFileThenFlag) {
  forge.on("POST", "repos/team/tool/pulls", jsonResponse(201, testing::pullJson({.number = 1})));
  testing::TempDir dir;
  testing::writeFile(dir.file("body.md"), "from file\n");
  const struct {
    bool stdinBody;
    std::string bodyFile;
    // The line end of the input is sent along, and JSON writes it as a backslash and "n", hence
    // the doubled backslash in the cases.
    std::string sentBody;  // as it appears inside the JSON text
  } cases[] = {
      {true, dir.file("body.md"), "from stdin\\n"},
      {false, dir.file("body.md"), "from file\\n"},
      {false, "", "from flag"},
  };
  for (const auto& c : cases) {
    // Made anew for each case so that the input is full again and no output is left from the case
    // before.
    CapturedIo withInput;
    withInput.env = forge.clientEnvironment();
    withInput.in.str("from stdin\n");
    auto opts = createOptions();
    opts.body = "from flag";
    opts.stdinBody = c.stdinBody;
    opts.bodyFile = c.bodyFile;
    ASSERT_TRUE(runPrCreate(opts, {}, withInput.io)) << withInput.err.str();
    // The server is shared by the cases, so the request of this run is the last one recorded.
    EXPECT_EQ(forge.requests().back().body,
              R"({"base":"main","body":")" + c.sentBody + R"(","head":"feature/login","title":"Add login"})");
  }
}

TEST_F(PrCommands, CreateFailures) {
  // Two answers for three runs: the third must fail while reading its file, before it sends
  // anything. The count of requests at the end proves it.
  forge.on("POST", "repos/team/tool/pulls",
           std::vector<FakeResponse>{jsonResponse(422, "{\"message\":\"head branch does not exist\"}\n"),
                                     jsonResponse(201, "{\"number\":\"x\"}")});
  auto opts = createOptions();
  auto refused = runPrCreate(opts, {}, io.io);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "create PR: Forgejo returned HTTP 422: {\"message\":\"head branch does not exist\"}");

  // The status is 201, but "number" holds a string, so the answer is refused while it is parsed.
  auto garbled = runPrCreate(opts, {}, io.io);
  ASSERT_FALSE(garbled);
  EXPECT_TRUE(garbled.error().message().starts_with("parsing response: ")) << garbled.error().message();

  opts.bodyFile = "/nonexistent/body.md";
  auto missing = runPrCreate(opts, {}, io.io);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "reading /nonexistent/body.md: open /nonexistent/body.md: no such file or directory");
  EXPECT_EQ(forge.requests().size(), 2u);
}

// One answer serves both runs, which shows the same two pull requests as a table and as JSON. The
// table cuts the title of 40 letters to 36 and three dots.
TEST_F(PrCommands, ListPrintsATableOrJson) {
  forge.on("GET", "repos/team/tool/pulls",
           jsonResponse(200, testing::jsonArray(
                                 {testing::pullJson({.number = 4,
                                                     .title = std::string(40, 'p'),
                                                     .htmlUrl = "https://forge.example/team/tool/pulls/4"}),
                                  testing::pullJson({.number = 2,
                                                     .title = "Fix",
                                                     .state = "closed",
                                                     .author = "bob",
                                                     .head = "fix/x",
                                                     .base = "release",
                                                     .createdAt = "2024-06-01T12:00:00Z",
                                                     .htmlUrl = "u2"})})));
  ASSERT_TRUE(runPrList({.group = group, .state = "open", .json = false}, {}, io.io));
  EXPECT_EQ(io.out.str(), "INDEX  STATE      TITLE                                    URL\n" +
                              std::string(90, '-') + "\n4      open       " + std::string(36, 'p') +
                              "...  https://forge.example/team/tool/pulls/4\n"
                              "2      closed     Fix                                      u2\n");
  // The page size of 20 is sent on both runs, whatever the state asked for.
  EXPECT_EQ(forge.requests().at(0).rawQuery, "state=open&limit=20");

  CapturedIo asJson;
  asJson.env = forge.clientEnvironment();
  ASSERT_TRUE(runPrList({.group = group, .state = "all", .json = true}, {}, asJson.io));
  // Just the end of the output is compared, that is the second pull request and the close of the
  // array. All its fields are filled in, so each key is seen with a value.
  EXPECT_TRUE(asJson.out.str().ends_with(
      "  {\n    \"number\": 2,\n    \"title\": \"Fix\",\n    \"state\": \"closed\",\n    \"author\": "
      "\"bob\",\n"
      "    \"head\": \"fix/x\",\n    \"base\": \"release\",\n    \"created_at\": \"2024-06-01T12:00:00Z\",\n"
      "    \"url\": \"u2\"\n  }\n]\n"))
      << asJson.out.str();
  EXPECT_EQ(forge.requests().at(1).rawQuery, "state=all&limit=20");
}

TEST_F(PrCommands, ListEmptyAndFailures) {
  // The four runs take these in turn: an empty array for the table, null for JSON, a server error,
  // and an object where an array is needed.
  forge.on("GET", "repos/team/tool/pulls",
           std::vector<FakeResponse>{jsonResponse(200, "[]"), jsonResponse(200, "null"),
                                     jsonResponse(500, "internal\n"), jsonResponse(200, "{}")});
  ASSERT_TRUE(runPrList({.group = group, .state = "open", .json = false}, {}, io.io));
  EXPECT_EQ(io.out.str(), "No pull requests found.\n");
  CapturedIo asJson;
  asJson.env = forge.clientEnvironment();
  ASSERT_TRUE(runPrList({.group = group, .state = "open", .json = true}, {}, asJson.io));
  // A null answer counts as an empty list and is printed as "[]", not as null.
  EXPECT_EQ(asJson.out.str(), "[]\n");

  auto failed = runPrList({.group = group, .state = "open", .json = false}, {}, io.io);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Forgejo returned HTTP 500: internal");
  auto garbled = runPrList({.group = group, .state = "open", .json = false}, {}, io.io);
  ASSERT_FALSE(garbled);
  EXPECT_TRUE(garbled.error().message().starts_with("parsing response: ")) << garbled.error().message();
}

TEST_F(PrCommands, ViewPrintsBranchesAndComments) {
  forge.on("GET", "repos/team/tool/pulls/9",
           jsonResponse(200, testing::pullJson({.number = 9,
                                                .title = "Add login",
                                                .author = "slot-bot",
                                                .head = "feature/login",
                                                .base = "main",
                                                .htmlUrl = "https://forge.example/team/tool/pulls/9"})));
  // The comments are asked for under issues, not pulls: Forgejo numbers pull requests along with
  // issues and keeps their conversation there.
  forge.on(
      "GET", "repos/team/tool/issues/9/comments",
      jsonResponse(
          200, testing::jsonArray({testing::commentJson(
                   {.id = 1, .body = "LGTM", .author = "rev", .createdAt = "2024-05-03T08:09:00+01:00"})})));
  ASSERT_TRUE(runPrView({.group = group, .comments = true}, {"9"}, io.io));
  // The comment's time keeps its own offset, 08:09 rather than 07:09 in UTC, and the empty body is
  // replaced by a placeholder.
  EXPECT_EQ(io.out.str(),
            "# #9 Add login (open)\n\n"
            "@slot-bot · feature/login → main · https://forge.example/team/tool/pulls/9\n\n"
            "_(no body)_\n"
            "\n---\n**@rev** · 2024-05-03 08:09\n\nLGTM\n");
  EXPECT_EQ(forge.requests().at(1).rawQuery, "limit=50");
}

// The pull request itself loads in both runs, so the failure lies in the second request. The
// prefix tells a refused request ("fetching comments") from an answer of the wrong shape ("parsing
// comments").
TEST_F(PrCommands, ViewCommentFailuresAreWrapped) {
  forge.on("GET", "repos/team/tool/pulls/9",
           jsonResponse(200, testing::pullJson({.number = 9, .body = "b"})));
  forge.on("GET", "repos/team/tool/issues/9/comments",
           std::vector<FakeResponse>{FakeResponse{502, "bad gateway"}, jsonResponse(200, "{\"id\":1}")});
  auto fetching = runPrView({.group = group, .comments = true}, {"9"}, io.io);
  ASSERT_FALSE(fetching);
  EXPECT_EQ(fetching.error().message(), "fetching comments: Forgejo returned HTTP 502: bad gateway");
  auto parsing = runPrView({.group = group, .comments = true}, {"9"}, io.io);
  ASSERT_FALSE(parsing);
  EXPECT_TRUE(parsing.error().message().starts_with("parsing comments: ")) << parsing.error().message();
}

// The style goes into "Do" as given. "octopus" passes too, because the command keeps no list of
// styles and leaves the judgement to the server.
TEST_F(PrCommands, MergeSendsTheStyleUnchanged) {
  // An empty body is enough: success is read from the status, and the number printed is the one
  // from the command line.
  forge.on("POST", "repos/team/tool/pulls/12/merge", FakeResponse{200, ""});
  for (std::string style : {"squash", "rebase", "octopus"}) {
    CapturedIo run;
    run.env = forge.clientEnvironment();
    ASSERT_TRUE(runPrMerge({.group = group, .style = style}, {"12"}, run.io));
    EXPECT_EQ(run.out.str(), "PR #12 merged.\n");
    EXPECT_EQ(forge.requests().back().body, R"({"Do":")" + style + R"("})");
  }
}

// Both errors carry the number, so that a script working through several pull requests can tell
// which one failed.
TEST_F(PrCommands, MergeAndCloseFailuresNameThePullRequest) {
  forge.on("POST", "repos/team/tool/pulls/12/merge", jsonResponse(405, "{\"message\":\"not mergeable\"}"));
  forge.on("PATCH", "repos/team/tool/pulls/12", jsonResponse(403, "forbidden"));
  auto merge = runPrMerge({.group = group, .style = "squash"}, {"12"}, io.io);
  ASSERT_FALSE(merge);
  EXPECT_EQ(merge.error().message(),
            "merge PR #12: Forgejo returned HTTP 405: {\"message\":\"not mergeable\"}");
  auto close = runPrClose({.group = group}, {"12"}, io.io);
  ASSERT_FALSE(close);
  EXPECT_EQ(close.error().message(), "close PR #12: Forgejo returned HTTP 403: forbidden");
  // The success line is written after the answer has been judged, so a failed run prints nothing.
  EXPECT_EQ(io.out.str(), "");
}

// Closing is a change of the pull request's state by PATCH, without a path of its own as merging
// has. The short answer, which lacks title and state, does not matter.
TEST_F(PrCommands, CloseSendsTheClosedState) {
  forge.on("PATCH", "repos/team/tool/pulls/3", jsonResponse(201, "{\"number\":3}"));
  ASSERT_TRUE(runPrClose({.group = group}, {"3"}, io.io));
  EXPECT_EQ(io.out.str(), "PR #3 closed.\n");
  auto requests = forge.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "PATCH");
  EXPECT_EQ(requests[0].body, R"({"state":"closed"})");
  EXPECT_EQ(requests[0].headers.get("Content-Type"), "application/json");
}

// With the repository and the token missing as well, any earlier check would give another message.
// Each command that takes a number is tried.
TEST_F(PrCommands, NumberIsCheckedBeforeTheRepository) {
  // No repository and no token: the number is the first thing judged.
  auto bare = std::make_shared<PrOptions>(PrOptions{forge.host(), ""});
  CapturedIo empty;
  const std::string message = "PR number must be a positive integer, got \"abc\"";
  EXPECT_EQ(runPrView({.group = bare, .comments = false}, {"abc"}, empty.io).error().message(), message);
  EXPECT_EQ(runPrMerge({.group = bare, .style = "squash"}, {"abc"}, empty.io).error().message(), message);
  EXPECT_EQ(runPrClose({.group = bare}, {"abc"}, empty.io).error().message(), message);
  EXPECT_TRUE(forge.requests().empty());
}

}  // namespace
}  // namespace korva::forgejo
