// Forgejo's REST API under "/api/v1/": the client for issues, comments and pull requests, the client for
// Actions (which judges answers differently), the POST request builder, and repository inference from
// the git checkout.
#pragma once

#include <optional>
#include <string>

#include "base/environment.h"
#include "base/error.h"
#include "base/json.h"
#include "net/http_client.h"

namespace korva {

// Marks the error of an answer whose status counts as a failure.
struct ForgejoHttpError {};

struct forgejoReply {
  std::string body;
  int status = 0;
};

class forgejoClient {
 public:
  // newForgejoClient: every trailing "/" of baseUrl is dropped; each request may take 15 seconds.
  forgejoClient(const Environment& env, std::string baseUrl, std::string token);

  // One request to baseUrl + "/api/v1/" + path. A status of 300 or more fails with
  // "Forgejo returned HTTP %d: %s" (the body trimmed).
  Result<forgejoReply> doRequest(const std::string& method, std::string_view path,
                                 std::optional<std::string> body = std::nullopt) const;
  Result<forgejoReply> Get(std::string_view path) const { return doRequest("GET", path); }
  Result<forgejoReply> Post(std::string_view path, std::string body) const {
    return doRequest("POST", path, std::move(body));
  }
  Result<forgejoReply> Patch(std::string_view path, std::string body) const {
    return doRequest("PATCH", path, std::move(body));
  }

  const std::string& baseUrl() const { return baseUrl_; }

 private:
  std::string baseUrl_;
  std::string token_;
  HttpClient http_;
};

Result<std::string> forgejoGet(const Environment& env, const std::string& baseUrl, std::string_view path,
                               const std::string& token);
Result<forgejoReply> forgejoPost(const Environment& env, const std::string& baseUrl, std::string_view path,
                                 const std::string& token, std::string body);
Result<forgejoReply> forgejoPatch(const Environment& env, const std::string& baseUrl, std::string_view path,
                                  const std::string& token, std::string body);

// The Actions client: "https://<host>/api/v1/<path>", 30 seconds per request, any status below 400 is
// success.
class ciLogsClient {
 public:
  ciLogsClient(const Environment& env, std::string host, std::string repo, std::string token);

  // Fetches path and decodes the first JSON value of the answer into destination.
  template <class T>
  Status get(std::string_view path, T& destination) const {
    auto body = fetch(path);
    if (!body) return fail(body.error());
    return json::decodeFirst(*body, destination);
  }

  const std::string& host() const { return host_; }
  const std::string& repo() const { return repo_; }

 private:
  // The body of a successful answer; "HTTP %d: %s" (body untouched) for a status of 400 or more.
  Result<std::string> fetch(std::string_view path) const;

  std::string host_;
  std::string repo_;
  std::string token_;
  HttpClient http_;
};

// A POST to url with the token, JSON content type and JSON accept headers.
Result<HttpRequest> newPostRequest(const std::string& url, const std::string& token, std::string body);

// Whether repo is a Forgejo repository reference that can go into an API path as it is: owner and name
// separated by one "/", each made of ASCII letters, digits, "-", "_" and "." and neither "." nor "..".
// Otherwise "invalid repo %q: expected owner/name".
Status checkRepoReference(std::string_view repo);

// owner/name of the checkout's "origin" remote.
Result<std::string> repoFromGitRemote();
// owner/name from a remote URL (scheme form or scp-like form).
Result<std::string> parseRemoteURL(std::string_view remote);

}  // namespace korva
