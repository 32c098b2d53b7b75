/*
 * Pins the exact text and JSON made from issues and pull requests, without any server. Records are
 * filled by hand, written to string streams and compared as whole strings, so one changed blank or
 * one moved JSON key fails here.
 */
#include "forgejo/issue_text.h"

#include <gtest/gtest.h>

#include <sstream>

namespace korva::forgejo {
namespace {

// A title shorter than the limit passes unchanged. From the limit on, limit - 4 bytes stay and
// three dots follow: 50 bytes at limit 50 give 46 + 3 = 49, which leaves one blank in a column as
// wide as the limit.
TEST(IssueText, TitlesAreCutByBytes) {
  const std::string fortyNine(49, 'a'), fifty(50, 'b'), long80(80, 'c');
  const struct {
    std::string title;
    size_t limit;
    std::string printed;
  } cases[] = {
      {fortyNine, 50, fortyNine},
      {fifty, 50, std::string(46, 'b') + "..."},
      {long80, 50, std::string(46, 'c') + "..."},
      {std::string(39, 'd'), 40, std::string(39, 'd')},
      {std::string(40, 'e'), 40, std::string(36, 'e') + "..."},
      {"", 40, ""},
      // 20 two-byte letters are 40 bytes: cut after 36 bytes, that is 18 letters.
      {[] {
         std::string s;
         for (int i = 0; i < 20; ++i) s += "é";
         return s;
       }(),
       40,
       [] {
         std::string s;
         for (int i = 0; i < 18; ++i) s += "é";
         return s + "...";
       }()},
  };
  for (const auto& c : cases) EXPECT_EQ(cutTitle(c.title, c.limit), c.printed) << c.title;
}

// Padding counts characters, so "Grüße", seven bytes but five letters, is padded as five. A number
// longer than its six places is printed whole and pushes the rest of its row to the right.
TEST(IssueText, IssueTablePadsByCharacters) {
  auto issue = [](std::int64_t number, std::string state, std::string title, std::string author) {
    issueResponse i;
    i.Number = number;
    i.State = std::move(state);
    i.Title = std::move(title);
    i.User.Login = std::move(author);
    return i;
  };
  std::ostringstream out;
  writeIssueTable(out,
                  {issue(7, "open", "Crash on start", "alice"),
                   issue(1234567, "closed", std::string(50, 'x'), "bob"), issue(12, "open", "Grüße", "")});
  EXPECT_EQ(out.str(), "INDEX  STATE      TITLE                                              AUTHOR\n" +
                           std::string(90, '-') + "\n" +
                           "7      open       Crash on start                                     alice\n"
                           "1234567 closed     " +
                           std::string(46, 'x') +
                           "...  bob\n"
                           "12     open       Grüße                                              \n");
}

// Titles are cut at 40 here, not at 50 as for issues: 40 letters become 36 and the dots.
TEST(IssueText, PullRequestTableShowsTheUrl) {
  pullRequest pull;
  pull.Number = 3;
  pull.State = "open";
  pull.Title = std::string(40, 't');
  pull.HTMLURL = "https://forge.example/team/tool/pulls/3";
  std::ostringstream out;
  writePullRequestTable(out, {pull});
  EXPECT_EQ(out.str(), "INDEX  STATE      TITLE                                    URL\n" +
                           std::string(90, '-') + "\n3      open       " + std::string(36, 't') +
                           "...  https://forge.example/team/tool/pulls/3\n");
}

// JSON output stays an array when there is nothing to list, so a program can still parse it.
TEST(IssueText, EmptyListsSaySo) {
  std::ostringstream issues, pulls, issuesJson, pullsJson;
  writeIssueTable(issues, {});
  writePullRequestTable(pulls, {});
  ASSERT_TRUE(writeIssuesJson(issuesJson, {}));
  ASSERT_TRUE(writePullRequestsJson(pullsJson, {}));
  EXPECT_EQ(issues.str(), "No issues found.\n");
  EXPECT_EQ(pulls.str(), "No pull requests found.\n");
  EXPECT_EQ(issuesJson.str(), "[]\n");
  EXPECT_EQ(pullsJson.str(), "[]\n");
}

// Unset fields are written, not dropped: strings as empty ones, the time as year 1.
TEST(IssueText, JsonArraysAreIndented) {
  issueResponse issue;
  issue.Number = 1;
  issue.Title = "t";
  std::ostringstream out;
  ASSERT_TRUE(writeIssuesJson(out, {issue}));
  EXPECT_EQ(out.str(),
            "[\n  {\n    \"number\": 1,\n    \"title\": \"t\",\n    \"state\": \"\",\n    \"author\": \"\",\n"
            "    \"created_at\": \"0001-01-01T00:00:00Z\",\n    \"url\": \"\"\n  }\n]\n");
}

TEST(IssueText, ItemBodyAndComments) {
  std::ostringstream out;
  writeHeading(out, 42, "Crash", "open");
  writeBody(out, "");
  // A line end is added even when the text already has one, hence the blank line after it.
  writeBody(out, "text\n");
  issueComment first;
  first.User.Login = "bob";
  first.Body = "late";
  // The time is printed in its own offset and cut to the minute: 23:05, not 03:05 of the next day
  // as in UTC.
  first.CreatedAt = parseRFC3339("2024-05-01T23:05:59-04:00").value();
  writeComments(out, {first});
  EXPECT_EQ(out.str(),
            "# #42 Crash (open)\n\n_(no body)_\ntext\n\n"
            "\n---\n**@bob** · 2024-05-01 23:05\n\nlate\n");
}

}  // namespace
}  // namespace korva::forgejo
