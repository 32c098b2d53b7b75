/*
 * Turns each account operation into one JSON request to Forgejo's API and judges the answer by its
 * status. Every request passes through send, which doRequest calls with the administrator's token
 * and doBasicAuth with a user's own name and password. For a new account generateToken needs
 * setPassword first, because the token is requested as the user and the password drawn in
 * createUser is not returned. Calls share only the settings fixed at construction.
 */
#include "forgejo/admin_client.h"

#include <chrono>
#include <vector>

#include "base/base64.h"
#include "base/json.h"
#include "base/secure_random.h"
#include "base/strings.h"
#include "net/url.h"

namespace korva::forgejo {
namespace {

constexpr std::chrono::seconds kAdminTimeout{15};
constexpr std::string_view kPasswordAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

struct accessToken {
  std::string Sha1;
};
void readJson(json::Reader& reader, accessToken& out) { reader.field("sha1", out.Sha1); }

// HTTP Basic splits the decoded pair at its first colon, so a password may contain colons but a
// username must not.
std::string basicCredentials(const std::string& username, const std::string& password) {
  return "Basic " + base64Encode(username + ":" + password);
}

}  // namespace

// With 62 possible characters in each of 32 places, a password carries about 190 bits of
// randomness.
Result<std::string> randomPassword() { return randomText(32, kPasswordAlphabet); }

forgejoAdminClient::forgejoAdminClient(const Environment& env, const Clock& clock, const std::string& host,
                                       std::string token)
    : baseUrl_("https://" + host),
      token_(std::move(token)),
      http_(env, {.timeout = kAdminTimeout}),
      clock_(&clock) {
  while (baseUrl_.ends_with('/')) baseUrl_.pop_back();
}

Result<forgejoReply> forgejoAdminClient::send(const std::string& method, std::string_view path,
                                              std::string authorization,
                                              std::optional<std::string> body) const {
  // "/users/x" and "users/x" reach the same address; a second leading slash would stay in the
  // path.
  if (path.starts_with('/')) path.remove_prefix(1);
  HttpRequest request{.method = method, .url = fmt::format("{}/api/v1/{}", baseUrl_, path)};
  // The parsed value is not used further: parsing here reports a malformed URL before anything is
  // sent.
  if (auto parsed = parseUrl(request.url); !parsed) return fail(parsed.error());
  request.headers.set("Authorization", std::move(authorization));
  request.headers.set("Content-Type", "application/json");
  request.headers.set("Accept", "application/json");
  request.body = std::move(body);
  auto response = http_.send(request);
  if (!response) return fail(response.error());
  // The status is passed on unjudged, since its meaning differs by call: 404 is an ordinary answer
  // for userExists and an error for setPassword.
  return forgejoReply{std::move(response->body), response->status};
}

Result<forgejoReply> forgejoAdminClient::doRequest(const std::string& method, std::string_view path,
                                                   std::optional<std::string> body) const {
  return send(method, path, "token " + token_, std::move(body));
}

Result<forgejoReply> forgejoAdminClient::doBasicAuth(const std::string& method, std::string_view path,
                                                     const std::string& username, const std::string& password,
                                                     std::optional<std::string> body) const {
  return send(method, path, basicCredentials(username, password), std::move(body));
}

Result<bool> forgejoAdminClient::userExists(const std::string& username) const {
  // Escaping keeps a slash or question mark in the name from changing which resource is addressed.
  auto reply = doRequest("GET", "users/" + pathSegmentEscape(username));
  if (!reply) return fail(reply.error());
  if (reply->status == 404) return false;
  // Other statuses are errors rather than "no such user"; otherwise a rejected token or a server
  // fault would look like a missing account.
  if (reply->status != 200) return failf("GET users/{} returned HTTP {}", username, reply->status);
  return true;
}

Result<bool> forgejoAdminClient::createUser(const std::string& username, const std::string& email) const {
  // The password leaves this function only in the request body, so nobody can log in with it
  // afterwards.
  auto password = randomPassword();
  if (!password) return fail(password.error());
  std::string body = json::encode(json::Object()
                                      .field("email", email)
                                      .field("login_name", username)
                                      .field("must_change_password", false)
                                      .field("password", *password)
                                      .field("send_notify", false)
                                      .field("source_id", 0)
                                      .field("username", username)
                                      .build());
  auto reply = doRequest("POST", "admin/users", std::move(body));
  if (!reply) return fail(reply.error());
  if (reply->status == 201) return true;
  // The status alone does not settle it: a 422 with any other text falls through to the error
  // below, which carries the server's message.
  if (reply->status == 422 && reply->body.find("user already exists") != std::string::npos) return false;
  return failf("create user {}: HTTP {}: {}", goQuote(username), reply->status, trimSpace(reply->body));
}

Status forgejoAdminClient::setPassword(const std::string& username, const std::string& password) const {
  std::string body = json::encode(
      json::Object().field("login_name", username).field("password", password).field("source_id", 0).build());
  auto reply = doRequest("PATCH", "admin/users/" + pathSegmentEscape(username), std::move(body));
  if (!reply) return fail(reply.error());
  if (reply->status != 200)
    return failf("set password for {}: HTTP {}: {}", goQuote(username), reply->status,
                 trimSpace(reply->body));
  return {};
}

Result<std::string> forgejoAdminClient::generateToken(const std::string& username,
                                                      const std::string& password) const {
  // At second 1700000000 with the random part 1a2b3c4d the token is named
  // korva-slot-1700000000-1a2b3c4d.
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(clock_->now().time_since_epoch()).count();
  auto unique = randomText(8, "0123456789abcdef");
  if (!unique) return fail(unique.error());
  std::vector<std::string> scopes(std::begin(kSlotTokenScopes), std::end(kSlotTokenScopes));
  std::string body = json::encode(json::Object()
                                      .field("name", fmt::format("korva-slot-{}-{}", seconds, *unique))
                                      .field("scopes", scopes)
                                      .build());
  // The password must be the account's current one, as this request authenticates with it and not
  // with the administrator's token.
  auto reply = doBasicAuth("POST", "users/" + pathSegmentEscape(username) + "/tokens", username, password,
                           std::move(body));
  if (!reply) return fail(reply.error());
  if (reply->status != 201)
    return failf("generate token for {}: HTTP {}: {}", goQuote(username), reply->status,
                 trimSpace(reply->body));
  accessToken token;
  if (auto status = json::decode(reply->body, token); !status)
    return fail(wrap(status.error(), "parse token response"));
  // A decoded answer can still lack a usable token; failing here keeps an empty string from being
  // returned as a successful result.
  if (token.Sha1.empty())
    return failf("generate token for {}: response missing sha1 field", goQuote(username));
  return token.Sha1;
}

Status forgejoAdminClient::addCollaborator(const std::string& owner, const std::string& repo,
                                           const std::string& username) const {
  // The three parts are escaped one by one, so the slashes between them remain separators while a
  // slash inside a name does not become one.
  std::string path = fmt::format("repos/{}/{}/collaborators/{}", pathSegmentEscape(owner),
                                 pathSegmentEscape(repo), pathSegmentEscape(username));
  auto reply = doRequest("PUT", path, json::encode(json::Object().field("permission", "write").build()));
  if (!reply) return fail(reply.error());
  if (reply->status != 204 && reply->status != 422)
    return failf("add collaborator {} to {}/{}: HTTP {}: {}", goQuote(username), owner, repo, reply->status,
                 trimSpace(reply->body));
  return {};
}

}  // namespace korva::forgejo
