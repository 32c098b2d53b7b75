// Forgejo's administration API as `forgejo provision` uses it: users found, created and given a new
// password with the administrator's token, API tokens made by logging in as the user, collaborators added.
#pragma once

#include <optional>
#include <string>

#include "base/clock.h"
#include "base/environment.h"
#include "base/error.h"
#include "core/forgejo_client.h"
#include "net/http_client.h"

namespace korva::forgejo {

// 32 characters drawn uniformly from ASCII letters and digits, from the system's secure random source.
Result<std::string> randomPassword();

// The scopes of every token made for a slot account.
inline constexpr const char* kSlotTokenScopes[] = {"write:repository", "write:issue", "write:package",
                                                   "read:user"};

class forgejoAdminClient {
 public:
  // newForgejoAdminClient: base URL "https://" + host without trailing "/"; 15 seconds per request. The
  // clock names new tokens.
  forgejoAdminClient(const Environment& env, const Clock& clock, const std::string& host, std::string token);

  // One request to the base URL + "/api/v1/" + path (one leading "/" dropped) with the administrator's
  // token and JSON headers. Any status is an answer; only build and transport failures are errors.
  // (Forgejo's Go client calls this `do`.)
  Result<forgejoReply> doRequest(const std::string& method, std::string_view path,
                                 std::optional<std::string> body = std::nullopt) const;
  // As doRequest, authenticated as the user with HTTP Basic instead of the token.
  Result<forgejoReply> doBasicAuth(const std::string& method, std::string_view path,
                                   const std::string& username, const std::string& password,
                                   std::optional<std::string> body) const;

  // Whether the account exists, looked up by name (GET users/{name}: 200 or 404), not through the admin
  // search, whose first page need not hold it.
  Result<bool> userExists(const std::string& username) const;
  // Creates the user with a random password that is thrown away (setPassword replaces it). Returns
  // false when Forgejo answers that the user already exists (made meanwhile, or missed by the lookup).
  Result<bool> createUser(const std::string& username, const std::string& email) const;
  Status setPassword(const std::string& username, const std::string& password) const;
  // A new token named "korva-slot-<unix seconds>-<8 random hex digits>" with kSlotTokenScopes, made as the
  // user; the random part keeps two runs within one second from asking for the same name.
  Result<std::string> generateToken(const std::string& username, const std::string& password) const;
  // Write access; an answer of 422 (already the owner, for instance) counts as done.
  Status addCollaborator(const std::string& owner, const std::string& repo,
                         const std::string& username) const;

  const std::string& baseUrl() const { return baseUrl_; }

 private:
  Result<forgejoReply> send(const std::string& method, std::string_view path, std::string authorization,
                            std::optional<std::string> body) const;

  std::string baseUrl_;
  std::string token_;
  HttpClient http_;
  const Clock* clock_;
};

}  // namespace korva::forgejo
