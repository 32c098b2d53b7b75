/*
 * Checks the issue commands view, list and create against a fake forge, comparing the exact output
 * and the exact requests. Each command settles its repository and token, sends its request and
 * formats the decoded answer. View makes a second request when comments are wanted, and list
 * prints either a table or JSON. Answers must be registered before the command runs, and captured
 * output grows with each command that shares the same CapturedIo.
 */
#include "forgejo/issue.h"

#include <gtest/gtest.h>

#include "support/fake_forgejo.h"
#include "support/io_capture.h"
#include "support/temp_dir.h"

namespace korva::forgejo {
namespace {

using testing::CapturedIo;
using testing::CommentFixture;
using testing::FakeForgejo;
using testing::FakeResponse;
using testing::IssueFixture;
using testing::jsonResponse;

// Tests that run a command several times and compare whole outputs create a CapturedIo of their
// own instead of sharing io.
class IssueCommands : public ::testing::Test {
 protected:
  FakeForgejo forge;
  CapturedIo io;

  IssueCommands() { io.env = forge.clientEnvironment(); }

  IssueViewOptions viewOptions(bool comments = false) { return {forge.host(), "team/tool", comments}; }
};

TEST_F(IssueCommands, ViewPrintsTheIssueInItsOwnOffset) {
  // In UTC this issue dates from 2024-05-02 03:30; the expected day is the one in the author's
  // offset.
  forge.on("GET", "repos/team/tool/issues/42",
           jsonResponse(200, testing::issueJson({.number = 42,
                                                 .title = "Crash on start",
                                                 .body = "Steps:\n1. run",
                                                 .author = "alice",
                                                 .createdAt = "2024-05-01T23:30:00-04:00",
                                                 .htmlUrl = "https://forge.example/team/tool/issues/42"})));
  ASSERT_TRUE(runIssueView(viewOptions(), {"42"}, io.io));
  EXPECT_EQ(io.out.str(),
            "# #42 Crash on start (open)\n\n"
            "@alice · 2024-05-01 · https://forge.example/team/tool/issues/42\n\n"
            "Steps:\n1. run\n");
  auto requests = forge.requests();
  // Without the comments option the comments are not asked for.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].headers.get("Authorization"), "token forgejo-token");
}

TEST_F(IssueCommands, ViewWithCommentsPrintsThemInOrder) {
  // No body is set, which prints as a placeholder for the issue. The second comment has none
  // either, but there the space stays blank.
  forge.on("GET", "repos/team/tool/issues/7",
           jsonResponse(200, testing::issueJson({.number = 7, .title = "T"})));
  forge.on(
      "GET", "repos/team/tool/issues/7/comments",
      jsonResponse(
          200,
          testing::jsonArray(
              {testing::commentJson(
                   {.id = 1, .body = "first", .author = "bob", .createdAt = "2024-05-02T00:15:00+09:00"}),
               testing::commentJson(
                   {.id = 2, .body = "", .author = "carol", .createdAt = "2024-05-02T17:05:00Z"})})));
  // The sign is gone by the time the path is built: "+7" asks for issues/7.
  ASSERT_TRUE(runIssueView(viewOptions(true), {"+7"}, io.io));
  EXPECT_EQ(io.out.str(),
            "# #7 T (open)\n\n@alice · 2024-05-01 · https://forge.example/team/tool/issues/7\n\n_(no body)_\n"
            "\n---\n**@bob** · 2024-05-02 00:15\n\nfirst\n"
            "\n---\n**@carol** · 2024-05-02 17:05\n\n\n");
  auto comments = forge.server().requestsTo("GET", "/api/v1/repos/team/tool/issues/7/comments");
  ASSERT_EQ(comments.size(), 1u);
  // One request for up to 50 comments is all that is made here.
  EXPECT_EQ(comments[0].rawQuery, "limit=50");
}

TEST_F(IssueCommands, ViewTakesTheRepositoryFromTwoArguments) {
  // Only owner/name has an answer registered, so the first argument must win over the repository
  // in the options.
  forge.on("GET", "repos/owner/name/issues/3", jsonResponse(200, testing::issueJson({.number = 3})));
  ASSERT_TRUE(runIssueView(viewOptions(), {"owner/name", "3"}, io.io)) << io.err.str();
  EXPECT_EQ(forge.requests().at(0).path, "/api/v1/repos/owner/name/issues/3");
}

TEST_F(IssueCommands, ViewFailures) {
  // The blank before and the newline after the JSON are trimmed from the message.
  forge.on("GET", "repos/team/tool/issues/1", jsonResponse(404, " {\"message\":\"issue does not exist\"}\n"));
  // Status 200 alone is not enough: a number sent as a string makes the answer unreadable.
  forge.on("GET", "repos/team/tool/issues/2", jsonResponse(200, "{\"number\":\"two\"}"));
  forge.on("GET", "repos/team/tool/issues/3", jsonResponse(200, testing::issueJson({.number = 3})));
  forge.on("GET", "repos/team/tool/issues/3/comments", FakeResponse{500, "boom\n"});

  auto missing = runIssueView(viewOptions(), {"1"}, io.io);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Forgejo returned HTTP 404: {\"message\":\"issue does not exist\"}");

  auto garbled = runIssueView(viewOptions(), {"2"}, io.io);
  ASSERT_FALSE(garbled);
  EXPECT_TRUE(garbled.error().message().starts_with("parsing response: ")) << garbled.error().message();

  // The issue and its comments are fetched and printed one after the other, so a failure of the
  // second request leaves the first part on the output. The prefix tells which request failed.
  auto noComments = runIssueView(viewOptions(true), {"3"}, io.io);
  ASSERT_FALSE(noComments);
  EXPECT_EQ(noComments.error().message(), "fetching comments: Forgejo returned HTTP 500: boom");
  EXPECT_TRUE(io.out.str().starts_with("# #3 ")) << "the issue is printed before the comments fail";

  auto notNumber = runIssueView(viewOptions(), {"0"}, io.io);
  ASSERT_FALSE(notNumber);
  EXPECT_EQ(notNumber.error().message(), "issue must be a positive integer, got \"0\"");
  // Issues 1, 2 and 3 and the comments of 3 make four; "0" was refused before anything was sent.
  EXPECT_EQ(forge.requests().size(), 4u);
}

// A title of 50 characters is too long for its column and is cut to 46 plus three dots, 49 in all.
// The dots are plain ASCII, unlike the ellipsis in the table of CI runs.
TEST_F(IssueCommands, ListPrintsATable) {
  forge.on(
      "GET", "repos/team/tool/issues",
      jsonResponse(
          200, testing::jsonArray(
                   {testing::issueJson({.number = 12, .title = std::string(50, 'x')}),
                    testing::issueJson({.number = 3, .title = "Süß", .state = "closed", .author = "bob"})})));
  IssueListOptions opts{forge.host(), "team/tool", "all", false};
  // The extra argument does not change the repository: the request still goes to team/tool.
  ASSERT_TRUE(runIssueList(opts, {"ignored"}, io.io)) << io.err.str();
  EXPECT_EQ(io.out.str(), "INDEX  STATE      TITLE                                              AUTHOR\n" +
                              std::string(90, '-') + "\n12     open       " + std::string(46, 'x') +
                              "...  alice\n"
                              "3      closed     Süß                                                bob\n");
  EXPECT_EQ(forge.requests().at(0).rawQuery, "type=issues&state=all&limit=50");
}

TEST_F(IssueCommands, ListAsJsonOrEmpty) {
  // Three answers in a row, one for each of the three list calls below.
  forge.on("GET", "repos/team/tool/issues",
           std::vector<FakeResponse>{
               jsonResponse(
                   200, testing::jsonArray({testing::issueJson({.number = 5,
                                                                .title = "<b>",
                                                                .createdAt = "2024-05-01T07:30:00.5+02:00",
                                                                .htmlUrl = "https://forge.example/i/5"})})),
               jsonResponse(200, "[]"), jsonResponse(200, "[]")});
  // The state is not checked locally; even "merged" goes into the query as given.
  IssueListOptions opts{forge.host(), "team/tool", "merged", true};
  ASSERT_TRUE(runIssueList(opts, {}, io.io));
  EXPECT_EQ(io.out.str(),
            "[\n  {\n    \"number\": 5,\n    \"title\": \"\\u003cb\\u003e\",\n    \"state\": \"open\",\n"
            "    \"author\": \"alice\",\n    \"created_at\": \"2024-05-01T07:30:00+02:00\",\n"
            "    \"url\": \"https://forge.example/i/5\"\n  }\n]\n");
  EXPECT_EQ(forge.requests().at(0).rawQuery, "type=issues&state=merged&limit=50");

  // Both start empty, so the output of the first listing does not get in the way.
  CapturedIo emptyJson, emptyText;
  emptyJson.env = emptyText.env = forge.clientEnvironment();
  ASSERT_TRUE(runIssueList(opts, {}, emptyJson.io));
  // JSON output stays valid JSON without issues; the sentence is for the text form only.
  EXPECT_EQ(emptyJson.out.str(), "[]\n");
  opts.json = false;
  ASSERT_TRUE(runIssueList(opts, {}, emptyText.io));
  EXPECT_EQ(emptyText.out.str(), "No issues found.\n");
}

TEST_F(IssueCommands, CreateSendsTitleAndBody) {
  forge.on("POST", "repos/owner/name/issues",
           jsonResponse(201, testing::issueJson({.number = 77,
                                                 .title = "New <thing>",
                                                 .htmlUrl = "https://forge.example/owner/name/issues/77"})));
  // The argument owner/name below replaces the repository given here.
  IssueCreateOptions opts{forge.host(), "team/tool", "New <thing>", "details", false};
  ASSERT_TRUE(runIssueCreate(opts, {"owner/name"}, io.io)) << io.err.str();
  // Number, title and address come from the forge's answer, not from the options.
  EXPECT_EQ(io.out.str(), "#77 New <thing>\nhttps://forge.example/owner/name/issues/77\n");
  auto requests = forge.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The keys are sent in alphabetical order, body before title.
  EXPECT_EQ(requests[0].body, R"({"body":"details","title":"New \u003cthing\u003e"})");
  EXPECT_EQ(requests[0].headers.get("Content-Type"), "application/json");
}

TEST_F(IssueCommands, CreateTakesStandardInputOverBody) {
  forge.on("POST", "repos/team/tool/issues",
           jsonResponse(201, testing::issueJson({.number = 1, .title = "t"})));
  // Empty input is still the body that was asked for: it is sent as "" and does not fall back to
  // the option's text. A comment, in contrast, is refused when empty.
  const std::pair<std::string, std::string> cases[] = {
      {"from stdin\n", R"({"body":"from stdin\n","title":"t"})"},
      {"", R"({"body":"","title":"t"})"},
  };
  for (const auto& [input, sent] : cases) {
    CapturedIo withInput;
    withInput.env = forge.clientEnvironment();
    withInput.in.str(input);
    IssueCreateOptions opts{forge.host(), "team/tool", "t", "ignored", true};
    ASSERT_TRUE(runIssueCreate(opts, {}, withInput.io));
    // Requests add up over the cases, so the last one belongs to this case.
    EXPECT_EQ(forge.requests().back().body, sent);
  }
}

TEST_F(IssueCommands, CreateRefusalIsReportedUnchanged) {
  forge.on("POST", "repos/team/tool/issues", jsonResponse(422, "{\"message\":\"title is empty\"}"));
  // An empty title is not refused locally. It is sent, and the forge's answer becomes the error.
  IssueCreateOptions opts{forge.host(), "team/tool", "", "", false};
  auto status = runIssueCreate(opts, {}, io.io);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "Forgejo returned HTTP 422: {\"message\":\"title is empty\"}");
  EXPECT_EQ(forge.requests().at(0).body, R"({"body":"","title":""})");
}

TEST_F(IssueCommands, WithoutTokenNothingIsSent) {
  // The home directory is empty and the credentials file is never created, so no token saved on
  // the machine running the test can be picked up.
  testing::TempDir home;
  CapturedIo noToken;
  noToken.env = MapEnvironment{{"HOME", home.path()}, {"KORVA_CREDENTIALS_PATH", home.file("none.json")}};
  auto status = runIssueList({forge.host(), "team/tool", "open", false}, {}, noToken.io);
  ASSERT_FALSE(status);
  EXPECT_EQ(
      status.error().message(),
      "no Forgejo token found; set FORGEJO_TOKEN, run 'korva forgejo provision --save', or configure tea");
  // The token is looked for before the first request, so the forge sees nothing.
  EXPECT_TRUE(forge.requests().empty());
}

}  // namespace
}  // namespace korva::forgejo
