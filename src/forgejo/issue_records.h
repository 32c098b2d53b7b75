// Forgejo's issues, pull requests and comments as the issue, comment and pull-request commands read them,
// and the records `issue list --json` and `pr list --json` write. Only the fields the commands use are
// read; time stamps keep the offset Forgejo wrote them with.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace korva::forgejo {

// An account as it appears under "user": only the login is read.
struct forgejoUser {
  std::string Login;
};
void readJson(json::Reader& reader, forgejoUser& out);

struct issueResponse {
  std::int64_t Number = 0;
  std::string Title;
  std::string State;
  std::string Body;
  forgejoUser User;
  Timestamp CreatedAt;
  std::string HTMLURL;
};
void readJson(json::Reader& reader, issueResponse& out);

// A comment on an issue or a pull request (both come from the issue-comments endpoint).
struct issueComment {
  std::int64_t ID = 0;
  std::string Body;
  forgejoUser User;
  Timestamp CreatedAt;
};
void readJson(json::Reader& reader, issueComment& out);
using pullRequestComment = issueComment;

// One side of a pull request: only the branch name is read.
struct pullRequestBranch {
  std::string Ref;
};
void readJson(json::Reader& reader, pullRequestBranch& out);

struct pullRequest {
  std::int64_t Number = 0;
  std::string Title;
  std::string State;
  std::string Body;
  std::string HTMLURL;
  forgejoUser User;
  pullRequestBranch Head;
  pullRequestBranch Base;
  Timestamp CreatedAt;
};
void readJson(json::Reader& reader, pullRequest& out);

// Decoding a whole answer body: exactly one JSON value; a wrong type or a created_at that is not an
// RFC 3339 text fails. null reads as an empty record or list.
Result<issueResponse> decodeIssue(std::string_view body);
Result<std::vector<issueResponse>> decodeIssues(std::string_view body);
Result<std::vector<issueComment>> decodeComments(std::string_view body);
Result<pullRequest> decodePullRequest(std::string_view body);
Result<std::vector<pullRequest>> decodePullRequests(std::string_view body);

// One line of `issue list --json`; created_at in RFC 3339 without fractional seconds, in Forgejo's offset.
struct jsonIssue {
  std::int64_t Number = 0;
  std::string Title;
  std::string State;
  std::string Author;
  std::string CreatedAt;
  std::string URL;
};
jsonIssue toJsonIssue(const issueResponse& issue);
nlohmann::ordered_json toJson(const jsonIssue& in);

// One line of `pr list --json`.
struct jsonPR {
  std::int64_t Number = 0;
  std::string Title;
  std::string State;
  std::string Author;
  std::string Head;
  std::string Base;
  std::string CreatedAt;
  std::string URL;
};
jsonPR toJsonPR(const pullRequest& pr);
nlohmann::ordered_json toJson(const jsonPR& in);

}  // namespace korva::forgejo
