// The text the issue and pull-request commands print: the heading and body of one item, its comments, the
// list tables with their title cut, and the JSON arrays of the list commands.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "forgejo/issue_records.h"

namespace korva::forgejo {

// A title of `limit` bytes or more becomes its longest prefix of at most limit - 4 bytes that ends on a
// whole UTF-8 character, and "..."; shorter titles stay whole.
std::string cutTitle(std::string_view title, size_t limit);

// "# #<number> <title> (<state>)" and a blank line.
void writeHeading(std::ostream& out, std::int64_t number, std::string_view title, std::string_view state);
// The body and a newline, or "_(no body)_" for an empty body.
void writeBody(std::ostream& out, std::string_view body);
// Each comment after a rule: author, creation time (in its own offset) and body.
void writeComments(std::ostream& out, const std::vector<issueComment>& comments);

// The `issue list` table (titles cut at 50 bytes), or "No issues found." when there are none.
void writeIssueTable(std::ostream& out, const std::vector<issueResponse>& issues);
// The `pr list` table (titles cut at 40 bytes), or "No pull requests found." when there are none.
void writePullRequestTable(std::ostream& out, const std::vector<pullRequest>& pulls);

// The list as an indented JSON array and a newline; a failed write is reported.
Status writeIssuesJson(std::ostream& out, const std::vector<issueResponse>& issues);
Status writePullRequestsJson(std::ostream& out, const std::vector<pullRequest>& pulls);

}  // namespace korva::forgejo
