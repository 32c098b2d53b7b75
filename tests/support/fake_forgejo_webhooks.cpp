/*
 * Builds webhook bodies and API objects as JSON text from small description structs, then signs
 * and posts them. A test makes a payload, passes that exact string to forgejoDeliveryHeaders for
 * signing and hands both to sendForgejoWebhook. Changing the body between those steps, even its
 * indentation, makes the signatures wrong. The helpers for users, repositories, comments and pull
 * requests are shared, so an object looks the same in a webhook as in an API list. Nothing is kept
 * between calls that build payloads.
 */
#include "support/fake_forgejo_webhooks.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/environment.h"
#include "net/http_client.h"

namespace korva::testing {
namespace {

using Json = nlohmann::ordered_json;

// Signs the body's raw bytes and returns lowercase hex, two characters a byte: 64 for SHA-256 and
// 40 for SHA-1.
std::string hexHmac(const EVP_MD* digest, const std::string& secret, const std::string& body) {
  // Room for the largest digest OpenSSL supports; HMAC reports in length how many bytes it really
  // wrote.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(digest, secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(body.data()), body.size(), out, &length);
  std::string hex;
  // The padding to two digits matters: byte 10 must become "0a", since a lone "a" would shorten
  // the signature.
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", out[i]);
  return hex;
}

// Every login gets the same id, 3, so users in these payloads differ by login and not by id.
Json user(const std::string& login) {
  return {{"id", 3},          {"login", login},
          {"login_name", ""}, {"source_id", 0},
          {"full_name", ""},  {"email", login + "@noreply.example"},
          {"avatar_url", ""}, {"html_url", "https://forgejo.example/" + login},
          {"language", ""},   {"is_admin", false},
          {"username", login}};
}

Json repository(const std::string& fullName) {
  // Expects "owner/name" and splits at the first slash: "opsowner/korva" gives owner "opsowner"
  // and name "korva". Without a slash, npos + 1 wraps to 0 and both parts are the whole string.
  const auto slash = fullName.find('/');
  return {{"id", 1},
          {"owner", user(fullName.substr(0, slash))},
          {"name", fullName.substr(slash + 1)},
          {"full_name", fullName},
          {"description", ""},
          {"private", false},
          {"fork", false},
          {"html_url", "https://forgejo.example/" + fullName},
          {"default_branch", "main"}};
}

// Forgejo writes its payloads with json.MarshalIndent(p, "", "  ").
std::string indented(const Json& value) { return value.dump(2); }

// The page of the issue or pull request the comment is on. With the default values this ends in
// "/opsowner/korva/issues/42"; onPullRequest turns "issues" into "pulls".
std::string htmlURL(const ForgejoComment& comment) {
  return fmt::format("https://forgejo.example/{}/{}/{}", comment.repo,
                     comment.onPullRequest ? "pulls" : "issues", comment.issue);
}

Json apiComment(const ForgejoComment& comment) {
  // Goes into exactly one of pull_request_url and issue_url below, and the other stays empty, so a
  // receiver can tell from the comment alone what it was written on.
  const std::string issueURL = htmlURL(comment);
  return {{"id", comment.commentId},
          {"html_url", fmt::format("{}#issuecomment-{}", issueURL, comment.commentId)},
          {"pull_request_url", comment.onPullRequest ? issueURL : ""},
          {"issue_url", comment.onPullRequest ? "" : issueURL},
          {"user", user(comment.user)},
          {"original_author", ""},
          {"original_author_id", 0},
          {"body", comment.body},
          {"assets", Json::array()},
          {"created_at", comment.createdAt},
          {"updated_at", comment.createdAt}};
}

}  // namespace

// Compact, unlike the indented webhook bodies, because callers join these objects into a larger
// JSON array.
std::string commentObject(const ForgejoComment& comment) { return apiComment(comment).dump(); }

std::string issueCommentPayload(const ForgejoComment& comment, const std::string& action) {
  const std::string issueURL = htmlURL(comment);
  // The repository inside the issue is a short form whose owner is a plain string, while the
  // top-level repository has a user object there. pull_request is null for a plain issue and an
  // object for a pull request, in step with is_pull below. The issue's author is fixed as "bob",
  // so with the default commenter "alice" author and sender differ.
  Json issue = {
      {"id", 500 + comment.issue},
      {"url", fmt::format("https://forgejo.example/api/v1/repos/{}/issues/{}", comment.repo, comment.issue)},
      {"html_url", issueURL},
      {"number", comment.issue},
      {"user", user("bob")},
      {"title", comment.title},
      {"body", ""},
      {"state", "open"},
      {"comments", 1},
      {"pull_request", comment.onPullRequest ? Json{{"merged", false}, {"merged_at", nullptr}} : Json()},
      {"repository",
       {{"id", 1},
        {"name", comment.repo.substr(comment.repo.find('/') + 1)},
        {"owner", comment.repo.substr(0, comment.repo.find('/'))},
        {"full_name", comment.repo}}}};
  // The sender is the comment's author, so changing comment.user changes both places together.
  Json body = {{"action", action},
               {"issue", issue},
               {"comment", apiComment(comment)},
               {"repository", repository(comment.repo)},
               {"sender", user(comment.user)},
               {"is_pull", comment.onPullRequest}};
  return indented(body);
}

namespace {

Json pullRequest(const ForgejoPullRequest& pull) {
  // Falls back to the closing time; when that is empty too, updated_at is written as null below.
  const std::string updatedAt = pull.updatedAt.empty() ? pull.closedAt : pull.updatedAt;
  // Used for both base and head, so the pull request comes from a branch of the same repository
  // and not from a fork.
  const Json repo = repository(pull.repo);
  // closedAt drives the state: empty means "open" with a null closed_at, anything else "closed".
  // merged separately decides whether merged_at, which reuses closedAt, and merge_commit_sha are
  // filled or null.
  return {{"id", 900 + pull.number},
          {"url", fmt::format("https://forgejo.example/{}/pulls/{}", pull.repo, pull.number)},
          {"number", pull.number},
          {"user", user("korva-slot-1")},
          {"title", pull.title},
          {"body", ""},
          {"state", pull.closedAt.empty() ? "open" : "closed"},
          {"html_url", fmt::format("https://forgejo.example/{}/pulls/{}", pull.repo, pull.number)},
          {"merged", pull.merged},
          {"merged_at", pull.merged ? Json(pull.closedAt) : Json()},
          {"merge_commit_sha", pull.merged ? Json("ccc") : Json()},
          {"base", {{"label", "main"}, {"ref", "main"}, {"sha", "aaa"}, {"repo_id", 1}, {"repo", repo}}},
          {"head", {{"label", "fix"}, {"ref", "fix"}, {"sha", "bbb"}, {"repo_id", 1}, {"repo", repo}}},
          {"merge_base", "aaa"},
          {"created_at", "2026-12-17T09:00:00Z"},
          {"updated_at", updatedAt.empty() ? Json() : Json(updatedAt)},
          {"closed_at", pull.closedAt.empty() ? Json() : Json(pull.closedAt)}};
}

}  // namespace

// Takes the list by value because it sorts it; the caller's order is untouched. Pull requests with
// equal times keep the order they were given in.
std::string closedPullRequestList(std::vector<ForgejoPullRequest> pulls) {
  // As text: right for moments written in one offset, or years apart as the tests write them.
  std::stable_sort(pulls.begin(), pulls.end(), [](const auto& a, const auto& b) {
    // Compares the same time that pullRequest writes as updated_at, so the order agrees with what
    // a reader of the list sees.
    return (a.updatedAt.empty() ? a.closedAt : a.updatedAt) >
           (b.updatedAt.empty() ? b.closedAt : b.updatedAt);
  });
  // An explicit array, so that no closed pull requests gives "[]"; a default Json would be written
  // as "null".
  Json list = Json::array();
  for (const ForgejoPullRequest& pull : pulls)
    if (!pull.closedAt.empty()) list.push_back(pullRequest(pull));
  return list.dump();
}

std::string pullRequestClosedPayload(const ForgejoPullRequest& pull) {
  // The action is "closed" whatever the struct says, so pull.closedAt should be set, or the pull
  // request inside would still read "open". The number is repeated outside the pull request
  // object.
  Json body = {{"action", "closed"},
               {"number", pull.number},
               {"pull_request", pullRequest(pull)},
               {"requested_reviewer", nullptr},
               {"repository", repository(pull.repo)},
               {"sender", user("alice")},
               {"commit_id", ""},
               {"review", nullptr}};
  return indented(body);
}

std::string pullRequestClosedPayload(const std::string& repo, std::int64_t number, const std::string& title,
                                     bool merged) {
  // closedAt is not named here and keeps its default from the struct, which makes the pull request
  // closed; updated_at then takes the same time.
  return pullRequestClosedPayload({.repo = repo, .number = number, .title = title, .merged = merged});
}

std::string actionRunPayload(const ForgejoActionRun& run, const std::string& action) {
  // action and run.status are written independently. A test for a successful run has to set both,
  // since the defaults both say "failure". The previous status is always "running".
  Json body = {{"action", action},
               {"run",
                {{"id", 7},
                 {"title", run.title},
                 {"repository", repository(run.repo)},
                 {"workflow_id", run.workflow},
                 {"index_in_repo", 7},
                 {"trigger_user", user("alice")},
                 {"ScheduleID", 0},
                 {"prettyref", run.branch},
                 {"is_ref_deleted", false},
                 {"commit_sha", "bbb"},
                 {"is_fork_pull_request", false},
                 {"need_approval", false},
                 {"approved_by", 0},
                 {"event", "push"},
                 {"event_payload", "{}"},
                 {"trigger_event", "push"},
                 {"status", run.status},
                 {"started", "2026-12-17T10:00:00Z"},
                 {"stopped", "2026-12-17T10:05:00Z"},
                 {"created", "2026-12-17T10:00:00Z"},
                 {"updated", "2026-12-17T10:05:00Z"},
                 {"duration", 300000000000},
                 {"html_url", run.htmlURL}}},
               {"prior_status", "running"}};
  return indented(body);
}

HttpHeaders forgejoDeliveryHeaders(const std::string& eventType, const std::string& delivery,
                                   const std::string& secret, const std::string& body) {
  // X-Forgejo-Event names the family: comments on pull requests are "issue_comment" too.
  const std::string event = eventType == "pull_request_comment" ? "issue_comment" : eventType;
  const std::string sha256 = secret.empty() ? "" : hexHmac(EVP_sha256(), secret, body);
  const std::string sha1 = secret.empty() ? "" : hexHmac(EVP_sha1(), secret, body);
  HttpHeaders headers;
  headers.set("Content-Type", "application/json");
  // The same four values go out under each prefix, so a receiver may read whichever family it
  // knows. The loop variable is a std::string because two string literals cannot be joined with +.
  for (const std::string prefix : {"X-Forgejo-", "X-Gitea-", "X-Gogs-"}) {
    headers.set(prefix + "Delivery", delivery);
    headers.set(prefix + "Event", event);
    headers.set(prefix + "Event-Type", eventType);
    headers.set(prefix + "Signature", sha256);
  }
  // These two name their algorithm before the hex digits. Without a secret, just "sha1=" and
  // "sha256=" remain.
  headers.set("X-Hub-Signature", "sha1=" + sha1);
  headers.set("X-Hub-Signature-256", "sha256=" + sha256);
  headers.set("X-GitHub-Delivery", delivery);
  headers.set("X-GitHub-Event", event);
  headers.set("X-GitHub-Event-Type", eventType);
  return headers;
}

HttpAnswer sendForgejoWebhook(const std::string& url, const HttpHeaders& headers, const std::string& body) {
  static const MapEnvironment env;
  // The body is sent as given, since the signatures in headers were computed over these bytes.
  HttpRequest request{.method = "POST", .url = url, .headers = headers, .body = body};
  // Forgejo's delivery time limit.
  auto response = HttpClient(env, HttpClientOptions{.timeout = std::chrono::seconds(5)}).send(request);
  // A request that got no response gives a value-initialized HttpAnswer, so callers notice a
  // failed delivery by looking at the answer and not by an exception.
  if (!response) return {};
  return {response->status, response->body, response->headers.get("Content-Type")};
}

}  // namespace korva::testing
