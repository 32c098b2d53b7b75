/*
 * Formats issues and pull requests for the terminal and for scripts. Text from the server passes
 * through visibleLine or visibleBody before it is printed, while the JSON functions skip this and
 * encode the records as they are. Both tables share tableRow, which leaves the title to its
 * caller: it must be made visible first and cut afterwards, so that the cut measures the text that
 * is really printed.
 */
#include "forgejo/issue_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "base/output.h"
#include "base/strings.h"

namespace korva::forgejo {

namespace {

constexpr size_t kIssueTitleLimit = 50;
constexpr size_t kPullTitleLimit = 40;
// The columns before the last take 6 + 10 + the title width plus three spaces: 69 characters for
// issues and 59 for pull requests. The 90 dashes leave 21 and 31 for the last column, which is
// neither padded nor cut.
const std::string kTableRule(90, '-');

// One table line: number, state and title padded to their widths (counted in characters), then the rest.
// A cell from outside shows its control characters, so a line break in a title cannot break the table.
std::string tableRow(std::string_view number, std::string_view state, std::string_view title,
                     size_t titleWidth, std::string_view last) {
  return fmt::format("{} {} {} {}\n", padRight(number, 6), padRight(visibleLine(state), 10),
                     padRight(title, titleWidth), visibleLine(last));
}

// Writes a JSON array of the converted records, byte for byte.
template <class Item, class Convert>
Status writeJsonArray(std::ostream& out, const std::vector<Item>& items, Convert convert) {
  // The operand of decltype is not evaluated, so front() is not called here and an empty list is
  // fine.
  std::vector<decltype(convert(items.front()))> records;
  std::ranges::transform(items, std::back_inserter(records), convert);
  writeExact(out, json::encodeLine(json::toValue(records), 2));
  return {};
}

}  // namespace

std::string cutTitle(std::string_view title, size_t limit) {
  // With a limit of 50, a title of 49 bytes stays whole and one of 50 becomes at most 46 bytes
  // plus three dots, so the result stays under the limit. limit must be at least 4, or limit - 4
  // wraps around.
  if (title.size() < limit) return std::string(title);
  return std::string(utf8Prefix(title, limit - 4)) + "...";
}

void writeHeading(std::ostream& out, std::int64_t number, std::string_view title, std::string_view state) {
  out << fmt::format("# #{} {} ({})\n\n", number, visibleLine(title), visibleLine(state));
}

void writeBody(std::ostream& out, std::string_view body) {
  out << (body.empty() ? std::string("_(no body)_") : visibleBody(body)) << '\n';
}

void writeComments(std::ostream& out, const std::vector<issueComment>& comments) {
  for (const auto& comment : comments)
    out << fmt::format("\n---\n**@{}** · {}\n\n{}\n", visibleLine(comment.User.Login),
                       formatTime(comment.CreatedAt, "2006-01-02 15:04"), visibleBody(comment.Body));
}

void writeIssueTable(std::ostream& out, const std::vector<issueResponse>& issues) {
  if (issues.empty()) {
    out << "No issues found.\n";
    return;
  }
  out << tableRow("INDEX", "STATE", "TITLE", kIssueTitleLimit, "AUTHOR") << kTableRule << '\n';
  for (const auto& issue : issues)
    out << tableRow(std::to_string(issue.Number), issue.State,
                    cutTitle(visibleLine(issue.Title), kIssueTitleLimit), kIssueTitleLimit, issue.User.Login);
}

void writePullRequestTable(std::ostream& out, const std::vector<pullRequest>& pulls) {
  if (pulls.empty()) {
    out << "No pull requests found.\n";
    return;
  }
  out << tableRow("INDEX", "STATE", "TITLE", kPullTitleLimit, "URL") << kTableRule << '\n';
  for (const auto& pull : pulls)
    out << tableRow(std::to_string(pull.Number), pull.State,
                    cutTitle(visibleLine(pull.Title), kPullTitleLimit), kPullTitleLimit, pull.HTMLURL);
}

Status writeIssuesJson(std::ostream& out, const std::vector<issueResponse>& issues) {
  return writeJsonArray(out, issues, toJsonIssue);
}

Status writePullRequestsJson(std::ostream& out, const std::vector<pullRequest>& pulls) {
  return writeJsonArray(out, pulls, toJsonPR);
}

}  // namespace korva::forgejo
