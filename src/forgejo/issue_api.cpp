/*
 * Builds Forgejo's issue and comment requests, sends them through forgejoClient and decodes the
 * answers. The calls follow the same steps: format a path under repos/, send it, return a client
 * error as it is, then decode the body. Nothing is kept between calls, so the address, repository
 * and token are passed in every time. postComment is a thin entry over postCommentTo for callers
 * that hold a host name instead of a base URL.
 */
#include "forgejo/issue_api.h"

#include <fmt/format.h>

#include "core/forgejo_client.h"

namespace korva::forgejo {

namespace {

// The answer to a new comment: only its id is read.
struct newComment {
  std::int64_t ID = 0;
};
void readJson(json::Reader& reader, newComment& out) { reader.field("id", out.ID); }

// The decoded answer, or "parsing response: <cause>".
template <class T>
Result<T> parsed(Result<T> decoded) {
  // Only the error is changed. The prefix lets a user tell an unreadable answer from a failed
  // request, whose error the callers return before they get here.
  if (!decoded) return fail(wrap(decoded.error(), "parsing response"));
  return decoded;
}

}  // namespace

std::string forgejoBaseUrl(const std::string& host) { return "https://" + host; }

Result<issueResponse> getIssue(const Environment& env, const std::string& baseUrl, const std::string& repo,
                               std::int64_t number, const std::string& token) {
  // repo goes in as owner/name, so opsowner/korva and 112 give repos/opsowner/korva/issues/112.
  auto reply = forgejoClient(env, baseUrl, token).Get(fmt::format("repos/{}/issues/{}", repo, number));
  if (!reply) return fail(reply.error());
  return parsed(decodeIssue(reply->body));
}

Result<std::vector<issueComment>> getIssueComments(const Environment& env, const std::string& baseUrl,
                                                   const std::string& repo, std::int64_t number,
                                                   const std::string& token) {
  // One request and no paging: of 60 comments, the 10 that come last in the server's order are
  // left out.
  auto reply = forgejoClient(env, baseUrl, token)
                   .Get(fmt::format("repos/{}/issues/{}/comments?limit=50", repo, number));
  if (!reply) return fail(reply.error());
  return parsed(decodeComments(reply->body));
}

Result<issueResponse> createIssue(const Environment& env, const std::string& baseUrl, const std::string& repo,
                                  const std::string& title, const std::string& body,
                                  const std::string& token) {
  auto request = json::encode(json::Object().field("body", body).field("title", title).build());
  auto reply = forgejoClient(env, baseUrl, token).Post(fmt::format("repos/{}/issues", repo), request);
  if (!reply) return fail(reply.error());
  return parsed(decodeIssue(reply->body));
}

Result<std::vector<issueResponse>> listIssues(const Environment& env, const std::string& baseUrl,
                                              const std::string& repo, const std::string& state,
                                              const std::string& token) {
  // Forgejo keeps pull requests in the same list as issues. type=issues filters them out on the
  // server, so the limit of 50 counts issues alone.
  auto reply = forgejoClient(env, baseUrl, token)
                   .Get(fmt::format("repos/{}/issues?type=issues&state={}&limit=50", repo, state));
  if (!reply) return fail(reply.error());
  return parsed(decodeIssues(reply->body));
}

Result<std::int64_t> postCommentTo(const Environment& env, const std::string& baseUrl,
                                   const std::string& repo, std::int64_t number, const std::string& body,
                                   const std::string& token) {
  auto request = json::encode(json::Object().field("body", body).build());
  auto reply = forgejoClient(env, baseUrl, token)
                   .Post(fmt::format("repos/{}/issues/{}/comments", repo, number), request);
  if (!reply) return fail(reply.error());
  newComment comment;
  // This decodes into a local record instead of going through parsed, so it adds the same "parsing
  // response" prefix itself.
  if (auto status = json::decode(reply->body, comment); !status)
    return fail(wrap(status.error(), "parsing response"));
  return comment.ID;
}

Result<std::int64_t> postComment(const Environment& env, const std::string& host, const std::string& repo,
                                 std::int64_t number, const std::string& body, const std::string& token) {
  return postCommentTo(env, forgejoBaseUrl(host), repo, number, body, token);
}

}  // namespace korva::forgejo
