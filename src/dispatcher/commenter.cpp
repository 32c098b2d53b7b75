/*
 * Turns one comment into one authenticated POST and reports the outcome as a Status: a refused
 * repository name, a request that failed and an error answer all come back to the caller, and
 * nothing is retried here.
 */
#include "dispatcher/commenter.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/strings.h"
#include "core/forgejo_client.h"

namespace korva::dispatcher {

Status HTTPCommenter::PostComment(const std::string& repo, std::int64_t issue, const std::string& body,
                                  std::stop_token stop) {
  // The repository comes from the event: it must not steer the token-bearing request to another path.
  if (auto valid = checkRepoReference(repo); !valid) return valid;
  HttpRequest request{.method = "POST",
                      .url = fmt::format("{}/api/v1/repos/{}/issues/{}/comments", BaseURL, repo, issue),
                      .body = json::encode(nlohmann::json{{"body", body}})};
  request.headers.set("Content-Type", "application/json");
  request.headers.set("Authorization", "token " + Token);
  auto response = Client->send(request, stop);
  if (!response) return fail(response.error());
  // Redirects count as failures too: 201 passes, 302 does not.
  if (response->status >= 300)
    return failf("Forgejo returned HTTP {}: {}", response->status, trimSpace(response->body));
  return {};
}

}  // namespace korva::dispatcher
