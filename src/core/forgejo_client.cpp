#include "core/forgejo_client.h"

#include <algorithm>

#include "base/process.h"
#include "base/strings.h"
#include "net/url.h"

namespace korva {
namespace {

constexpr std::chrono::seconds kForgejoTimeout{15};
// The Actions calls fetch small JSON lists; a Forgejo that stops answering must not hold a command forever.
constexpr std::chrono::seconds kCiRequestLimit{30};

std::string_view withoutLeadingSlash(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  return path;
}

Status checkUrl(const std::string& url) {
  if (auto parsed = parseUrl(url); !parsed) return fail(parsed.error());
  return {};
}

}  // namespace

forgejoClient::forgejoClient(const Environment& env, std::string baseUrl, std::string token)
    : baseUrl_(std::move(baseUrl)),
      token_(std::move(token)),
      http_(env, {.timeout = kForgejoTimeout, .target = "forgejo"}) {
  while (baseUrl_.ends_with('/')) baseUrl_.pop_back();
}

Result<forgejoReply> forgejoClient::doRequest(const std::string& method, std::string_view path,
                                              std::optional<std::string> body) const {
  HttpRequest request{.method = method,
                      .url = fmt::format("{}/api/v1/{}", baseUrl_, withoutLeadingSlash(path))};
  if (auto status = checkUrl(request.url); !status) return fail(status.error());
  request.headers.set("Authorization", "token " + token_);
  request.headers.set("Accept", "application/json");
  if (body) request.headers.set("Content-Type", "application/json");
  request.body = std::move(body);
  auto response = http_.send(request);
  if (!response) return fail(response.error());
  if (response->status >= 300)
    return fail(errorf("Forgejo returned HTTP {}: {}", response->status, trimSpace(response->body))
                    .mark<ForgejoHttpError>());
  return forgejoReply{std::move(response->body), response->status};
}

Result<std::string> forgejoGet(const Environment& env, const std::string& baseUrl, std::string_view path,
                               const std::string& token) {
  auto reply = forgejoClient(env, baseUrl, token).Get(path);
  if (!reply) return fail(reply.error());
  return std::move(reply->body);
}

Result<forgejoReply> forgejoPost(const Environment& env, const std::string& baseUrl, std::string_view path,
                                 const std::string& token, std::string body) {
  return forgejoClient(env, baseUrl, token).Post(path, std::move(body));
}

Result<forgejoReply> forgejoPatch(const Environment& env, const std::string& baseUrl, std::string_view path,
                                  const std::string& token, std::string body) {
  return forgejoClient(env, baseUrl, token).Patch(path, std::move(body));
}

ciLogsClient::ciLogsClient(const Environment& env, std::string host, std::string repo, std::string token)
    : host_(std::move(host)),
      repo_(std::move(repo)),
      token_(std::move(token)),
      http_(env, {.timeout = kCiRequestLimit, .target = "forgejo"}) {}

Result<std::string> ciLogsClient::fetch(std::string_view path) const {
  HttpRequest request{.url = fmt::format("https://{}/api/v1/{}", host_, withoutLeadingSlash(path))};
  if (auto status = checkUrl(request.url); !status) return fail(status.error());
  request.headers.set("Authorization", "token " + token_);
  request.headers.set("Accept", "application/json");
  auto response = http_.send(request);
  if (!response) return fail(response.error());
  if (response->status >= 400)
    return fail(errorf("HTTP {}: {}", response->status, response->body).mark<ForgejoHttpError>());
  return std::move(response->body);
}

Result<HttpRequest> newPostRequest(const std::string& url, const std::string& token, std::string body) {
  if (auto status = checkUrl(url); !status) return fail(status.error());
  HttpRequest request{.method = "POST", .url = url, .body = std::move(body)};
  request.headers.set("Authorization", "token " + token);
  request.headers.set("Content-Type", "application/json");
  request.headers.set("Accept", "application/json");
  return request;
}

Result<std::string> repoFromGitRemote() {
  auto outcome = process::run({.argv = {"git", "remote", "get-url", "origin"},
                               .out = process::StdoutTo::capture,
                               .err = process::StderrTo::capture});
  if (!outcome) return fail(wrap(outcome.error(), "git remote get-url origin"));
  // A remote may carry a password or token ("https://user:token@host/…"): errors must not show it.
  return parseRemoteURL(redactUrl(trimSpace(outcome->out)));
}

Status checkRepoReference(std::string_view repo) {
  const auto validPart = [](std::string_view part) {
    if (part.empty() || part == "." || part == "..") return false;
    return std::all_of(part.begin(), part.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
             c == '_' || c == '.';
    });
  };
  const size_t slash = repo.find('/');
  if (slash == std::string_view::npos || !validPart(repo.substr(0, slash)) ||
      !validPart(repo.substr(slash + 1)))
    return failf("invalid repo {}: expected owner/name", goQuote(repo));
  return {};
}

Result<std::string> parseRemoteURL(std::string_view remote) {
  if (remote.ends_with(".git")) remote.remove_suffix(4);
  size_t lastSlash = remote.rfind('/');
  if (lastSlash == std::string_view::npos)
    return failf("cannot parse repo from remote URL {}", goQuote(remote));
  std::string_view head = remote.substr(0, lastSlash), tail = remote.substr(lastSlash + 1);
  if (head.find(':') != std::string_view::npos && head.find('/') == std::string_view::npos)
    return fmt::format("{}/{}", head.substr(head.rfind(':') + 1), tail);
  std::string_view owner = head.substr(head.rfind('/') == std::string_view::npos ? 0 : head.rfind('/') + 1);
  return fmt::format("{}/{}", owner, tail);
}

}  // namespace korva
