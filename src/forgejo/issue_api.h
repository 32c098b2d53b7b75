// The issue and comment calls of Forgejo's REST API. Each makes its own client for the base URL
// ("https://" + host) and token; a failed call returns the client's error unchanged, an answer that does
// not decode fails with "parsing response: <cause>".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/environment.h"
#include "base/error.h"
#include "forgejo/issue_records.h"

namespace korva::forgejo {

// The base URL of the Forgejo at host (a bare host name, optionally with a port).
std::string forgejoBaseUrl(const std::string& host);

Result<issueResponse> getIssue(const Environment& env, const std::string& baseUrl, const std::string& repo,
                               std::int64_t number, const std::string& token);

// The first page (at most 50) of the comments of an issue or pull request.
Result<std::vector<issueComment>> getIssueComments(const Environment& env, const std::string& baseUrl,
                                                   const std::string& repo, std::int64_t number,
                                                   const std::string& token);

Result<issueResponse> createIssue(const Environment& env, const std::string& baseUrl, const std::string& repo,
                                  const std::string& title, const std::string& body,
                                  const std::string& token);

// The first page (at most 50) of the repository's issues (pull requests left out) in state, which is sent
// as given.
Result<std::vector<issueResponse>> listIssues(const Environment& env, const std::string& baseUrl,
                                              const std::string& repo, const std::string& state,
                                              const std::string& token);

// Posts a comment on an issue or pull request and returns the new comment's id.
Result<std::int64_t> postCommentTo(const Environment& env, const std::string& baseUrl,
                                   const std::string& repo, std::int64_t number, const std::string& body,
                                   const std::string& token);
Result<std::int64_t> postComment(const Environment& env, const std::string& host, const std::string& repo,
                                 std::int64_t number, const std::string& body, const std::string& token);

}  // namespace korva::forgejo
