/*
 * Checks decoding of issues, pull requests and comments, and the smaller records written for JSON
 * output. The decode functions take a response body and return either the records or an error;
 * toJsonIssue and toJsonPR then flatten a record, for instance the nested user to a plain author,
 * and toJson with json::encode gives the text. Times keep the offset they came with through both
 * stages.
 */
#include "forgejo/issue_records.h"

#include <gtest/gtest.h>

#include "support/fake_forgejo.h"

namespace korva::forgejo {
namespace {

using testing::CommentFixture;
using testing::IssueFixture;
using testing::PullFixture;

TEST(IssueRecords, ReadsForgejoShapesAndKeepsTheOffset) {
  // The quarter second and the -04:00 offset must both survive, so the time is formatted with its
  // fraction below.
  auto issue = decodeIssue(testing::issueJson({.number = 42,
                                               .title = "Crash",
                                               .state = "closed",
                                               .body = "It broke",
                                               .author = "alice",
                                               .createdAt = "2024-05-01T23:30:15.25-04:00",
                                               .htmlUrl = "https://forge.example/t/t/issues/42"}));
  ASSERT_TRUE(issue) << issue.error().message();
  EXPECT_EQ(issue->Number, 42);
  EXPECT_EQ(issue->Title, "Crash");
  EXPECT_EQ(issue->State, "closed");
  EXPECT_EQ(issue->Body, "It broke");
  EXPECT_EQ(issue->User.Login, "alice");
  EXPECT_EQ(issue->HTMLURL, "https://forge.example/t/t/issues/42");
  EXPECT_EQ(formatRFC3339Nano(issue->CreatedAt), "2024-05-01T23:30:15.25-04:00");

  auto pull = decodePullRequest(testing::pullJson({.number = 3, .head = "feat/x", .base = "release"}));
  ASSERT_TRUE(pull) << pull.error().message();
  EXPECT_EQ(pull->Head.Ref, "feat/x");
  EXPECT_EQ(pull->Base.Ref, "release");
  EXPECT_EQ(pull->User.Login, "alice");

  // The first id does not fit in 32 bits.
  auto comments = decodeComments(
      testing::jsonArray({testing::commentJson({.id = 9000000000, .body = "a"}),
                          testing::commentJson({.id = 2, .createdAt = "2024-01-01T00:00:00Z"})}));
  ASSERT_TRUE(comments) << comments.error().message();
  ASSERT_EQ(comments->size(), 2u);
  EXPECT_EQ((*comments)[0].ID, 9000000000);
  // No author was set above, so this is the fixture's default.
  EXPECT_EQ((*comments)[0].User.Login, "bob");
  EXPECT_EQ(formatRFC3339((*comments)[1].CreatedAt), "2024-01-01T00:00:00Z");
}

TEST(IssueRecords, KeysMatchWithoutCaseAndNullsReadAsEmpty) {
  // A null leaves the field at its empty value: no login, zero time.
  auto issue = decodeIssue(R"({"NUMBER":5,"Title":"t","user":null,"created_at":null,"body":null})");
  ASSERT_TRUE(issue) << issue.error().message();
  EXPECT_EQ(issue->Number, 5);
  EXPECT_EQ(issue->Title, "t");
  EXPECT_EQ(issue->User.Login, "");
  EXPECT_TRUE(issue->CreatedAt.isZero());

  // A null in place of a list reads as a list without entries.
  auto none = decodePullRequests("null");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// Types are not converted: a number in quotes, a fraction, a plain string for the user and a
// numeric time all fail. So does a second value after the first one.
TEST(IssueRecords, MalformedAnswersFail) {
  const std::string cases[] = {
      R"({"number":"5"})",
      R"({"number":1.5})",
      R"({"user":"alice"})",
      R"({"created_at":"yesterday"})",
      R"({"created_at":1714550000})",
      R"({"number":1} {"number":2})",
      "<html>",
  };
  for (const auto& body : cases) EXPECT_FALSE(decodeIssue(body)) << body;
  // A single object is not taken for a list of one, and a month of 13 spoils the whole answer.
  EXPECT_FALSE(decodeIssues(R"({"number":1})"));
  EXPECT_FALSE(decodeComments(R"([{"created_at":"2024-13-01T00:00:00Z"}])"));
}

TEST(IssueRecords, ListRecordsWriteEveryFieldInOrder) {
  // An empty author is still written as a key. The fraction of the second is dropped, while +05:30
  // stays as it is.
  auto issue = decodeIssue(testing::issueJson({.number = 4,
                                               .title = "a<b>&c",
                                               .author = "",
                                               .createdAt = "2024-05-01T07:30:00.123+05:30",
                                               .htmlUrl = "u"}));
  ASSERT_TRUE(issue);
  EXPECT_EQ(
      json::encode(toJson(toJsonIssue(*issue))),
      R"({"number":4,"title":"a\u003cb\u003e\u0026c","state":"open","author":"","created_at":"2024-05-01T07:30:00+05:30","url":"u"})");

  // An offset of +00:00 is written as Z.
  auto pull = decodePullRequest(testing::pullJson({.number = 8,
                                                   .title = "t",
                                                   .state = "closed",
                                                   .author = "bob",
                                                   .createdAt = "2024-05-01T07:30:00+00:00",
                                                   .htmlUrl = "p"}));
  ASSERT_TRUE(pull);
  EXPECT_EQ(
      json::encode(toJson(toJsonPR(*pull))),
      R"({"number":8,"title":"t","state":"closed","author":"bob","head":"feature","base":"main","created_at":"2024-05-01T07:30:00Z","url":"p"})");

  // A time that was never set comes out as the first instant of year 1, not as an empty string.
  EXPECT_EQ(toJsonIssue(issueResponse{}).CreatedAt, "0001-01-01T00:00:00Z");
}

}  // namespace
}  // namespace korva::forgejo
