/*
 * Keeps a small in-memory Forgejo of users, tokens and repository collaborators that API requests
 * change and tests inspect. The constructor creates the administrator and installs serve as the
 * handler; serve splits the path, locks mu_, checks authorization and passes the request to one
 * handler method. Those methods, findUser and insertUser run under that lock and must not take it
 * again. The public accessors lock for themselves and return copies, so a test can look at the
 * state while the server is running. Handlers validate first and change state last, so a refused
 * request leaves users, tokens and collaborators as they were.
 */
#include "support/fake_forgejo_admin.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <strings.h>

#include <algorithm>
#include <nlohmann/json.hpp>

namespace korva::testing {

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kApi = "/api/v1/";
// createToken compares scopes with these exact strings. They are only checked and echoed back:
// serve accepts the fixed administrator token alone, so a created token opens no endpoint here.
const std::set<std::string> kKnownScopes = {"all",
                                            "read:activitypub",
                                            "write:activitypub",
                                            "read:admin",
                                            "write:admin",
                                            "read:issue",
                                            "write:issue",
                                            "read:misc",
                                            "write:misc",
                                            "read:notification",
                                            "write:notification",
                                            "read:organization",
                                            "write:organization",
                                            "read:package",
                                            "write:package",
                                            "read:repository",
                                            "write:repository",
                                            "read:user",
                                            "write:user"};

// Returns void so that handlers can answer and leave with a single return statement.
void answer(ServerResponse& response, int status, const Json& body) {
  response.status = status;
  response.headers.set("Content-Type", "application/json;charset=utf-8");
  response.body = body.dump() + "\n";
}

// Forgejo's APIError / APIValidationError shape.
void apiError(ServerResponse& response, int status, const std::string& message) {
  answer(response, status, Json{{"message", message}, {"url", "https://forge.example/api/swagger"}});
}

// is_admin relies on ids starting at 1 and the constructor inserting the administrator first. The
// password is not part of the answer.
Json userJson(long id, const std::string& login, const std::string& email) {
  return {{"id", id},
          {"login", login},
          {"login_name", login},
          {"source_id", 0},
          {"full_name", ""},
          {"email", email},
          {"avatar_url", "https://forge.example/avatars/" + login},
          {"html_url", "https://forge.example/" + login},
          {"language", ""},
          {"is_admin", id == 1},
          {"last_login", "1970-01-01T00:00:00Z"},
          {"created", "2024-05-01T09:30:00Z"},
          {"restricted", false},
          {"active", true},
          {"prohibit_login", false},
          {"location", ""},
          {"pronouns", ""},
          {"website", ""},
          {"description", ""},
          {"visibility", "public"},
          {"followers_count", 0},
          {"following_count", 0},
          {"starred_repos_count", 0},
          {"username", login}};
}

// Splits a Basic header into login and password; another scheme, bad base64 or a missing colon
// gives nothing. "Basic YWxpY2U6cHc=" becomes "alice" and "pw".
std::optional<std::pair<std::string, std::string>> basicCredentials(const std::string& header) {
  if (!header.starts_with("Basic ")) return std::nullopt;
  std::string encoded = header.substr(6);
  // Base64 turns 4 characters into 3 bytes, so a buffer as long as the encoded text is always
  // large enough.
  std::string decoded(encoded.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                          reinterpret_cast<const unsigned char*>(encoded.data()),
                          static_cast<int>(encoded.size()));
  if (n < 0) return std::nullopt;
  decoded.resize(static_cast<size_t>(n));
  // EVP_DecodeBlock keeps the zero bytes that stand for "=" padding.
  size_t padding = std::count(encoded.end() - std::min<size_t>(2, encoded.size()), encoded.end(), '=');
  // For the 12 characters of "YWxpY2U6cHc=" the decoder reports 9 bytes; taking off one for the
  // single "=" leaves the 8 of "alice:pw". Without this the password would end in a zero byte and
  // never match. The min keeps the size from wrapping below zero.
  decoded.resize(decoded.size() - std::min(padding, decoded.size()));
  // Splits at the first colon, so a password may contain colons but a login may not.
  size_t colon = decoded.find(':');
  if (colon == std::string::npos) return std::nullopt;
  return std::pair{decoded.substr(0, colon), decoded.substr(colon + 1)};
}

// The false argument turns parse exceptions off, and bad input comes back as a discarded value.
// Arrays and plain values are refused as well, so callers can look up keys without checking the
// type.
std::optional<Json> jsonObject(const std::string& body) {
  Json value = Json::parse(body, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

// A missing key, null and a non-string value all give "", which callers treat as not provided.
std::string text(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// Empty parts are kept: "users/alice/tokens" gives three parts, and a trailing slash adds an empty
// fourth, so it no longer matches a route of three. The loop condition includes path.size() for
// that last empty part. No percent decoding happens here.
std::vector<std::string> pathParts(std::string_view path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    parts.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

}  // namespace

FakeForgejoAdmin::FakeForgejoAdmin() {
  // Must be the first insertion so that the administrator gets id 1. Its password stays empty, so
  // createToken refuses it until a PATCH sets one.
  insertUser(kAdminLogin, std::string(kAdminLogin) + "@forge.example");
  forge_.server().setHandler(
      [this](const ServerRequest& request, ServerResponse& response) { serve(request, response); });
}

// The login should be new, as insertUser doesn't look for duplicates. The password is not added to
// passwordsSeen_, which holds only those that arrived in requests.
void FakeForgejoAdmin::addUser(const std::string& login) {
  std::lock_guard lock(mu_);
  insertUser(login, login + "@users.example").password = "unknown-to-the-test";
}

// A missing owner is created without a password. Adding the same repository again replaces it and
// drops its collaborators.
void FakeForgejoAdmin::addRepo(const std::string& owner, const std::string& name) {
  std::lock_guard lock(mu_);
  if (!findUser(owner)) insertUser(owner, owner + "@users.example");
  repos_[owner + "/" + name] = Repo{owner, {}};
}

bool FakeForgejoAdmin::hasUser(const std::string& login) const {
  std::lock_guard lock(mu_);
  return std::any_of(users_.begin(), users_.end(), [&](const User& u) { return u.login == login; });
}

// An existing user without a password gives an empty string, not nothing.
std::optional<std::string> FakeForgejoAdmin::password(const std::string& login) const {
  std::lock_guard lock(mu_);
  for (const User& user : users_)
    if (user.login == login) return user.password;
  return std::nullopt;
}

std::vector<std::string> FakeForgejoAdmin::passwordsSeen() const {
  std::lock_guard lock(mu_);
  return passwordsSeen_;
}

std::vector<std::pair<std::string, std::string>> FakeForgejoAdmin::tokens(const std::string& login) const {
  std::lock_guard lock(mu_);
  for (const User& user : users_)
    if (user.login == login) return user.tokens;
  return {};
}

// An unknown repository and one without collaborators both give an empty map.
std::map<std::string, std::string> FakeForgejoAdmin::collaborators(const std::string& owner,
                                                                   const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = repos_.find(owner + "/" + name);
  return it == repos_.end() ? std::map<std::string, std::string>{} : it->second.collaborators;
}

// Matches letter case exactly, unlike getUser. The pointer leads into users_ and holds only until
// the next insertUser, which may move the elements.
FakeForgejoAdmin::User* FakeForgejoAdmin::findUser(const std::string& login) {
  for (User& user : users_)
    if (user.login == login) return &user;
  return nullptr;
}

// Users are never removed, so size plus one gives unique, consecutive ids. The returned reference
// is valid until the next insertion. Callers check for duplicates where that matters.
FakeForgejoAdmin::User& FakeForgejoAdmin::insertUser(const std::string& login, const std::string& email) {
  users_.push_back(User{static_cast<long>(users_.size()) + 1, login, email, "", {}});
  return users_.back();
}

void FakeForgejoAdmin::serve(const ServerRequest& request, ServerResponse& response) {
  if (!request.path.starts_with(kApi)) return textError(response, 404, "404 page not found");
  // With the prefix removed, "/api/v1/admin/users" is matched as the two parts "admin" and
  // "users".
  std::vector<std::string> parts = pathParts(std::string_view(request.path).substr(std::string(kApi).size()));
  std::lock_guard lock(mu_);
  // Token creation authenticates the user itself; everything else needs the administrator.
  if (request.method == "POST" && parts.size() == 3 && parts[0] == "users" && parts[2] == "tokens")
    return createToken(parts[1], request, response);
  // The whole header must match, scheme included. Because this stands before the remaining routes,
  // an unknown API path without the token gives 401 rather than 404.
  if (request.headers.get("Authorization") != std::string("token ") + kAdminToken)
    return apiError(response, 401, "token is required");
  if (parts.size() == 2 && parts[0] == "users" && request.method == "GET") return getUser(parts[1], response);
  // Methods other than GET and POST fall through to the 404 at the end.
  if (parts.size() == 2 && parts[0] == "admin" && parts[1] == "users") {
    if (request.method == "GET") return searchUsers(request, response);
    if (request.method == "POST") return createUser(request, response);
  }
  if (parts.size() == 3 && parts[0] == "admin" && parts[1] == "users" && request.method == "PATCH")
    return editUser(parts[2], request, response);
  if (parts.size() >= 5 && parts[0] == "repos" && parts[parts.size() - 2] == "collaborators" &&
      request.method == "PUT") {
    std::string repo = parts[1];
    // Joins what lies between "repos" and "collaborators". For "repos/team/tool/collaborators/bob"
    // there are 5 parts, so only i = 2 is added, giving "team/tool", the key form used in repos_.
    for (size_t i = 2; i + 2 < parts.size(); ++i) repo += "/" + parts[i];
    return addCollaborator(repo, parts.back(), request, response);
  }
  textError(response, 404, "404 page not found");
}

// Only limit is read from the query, so each answer starts with the oldest user.
void FakeForgejoAdmin::searchUsers(const ServerRequest& request, ServerResponse& response) {
  size_t limit = 30;
  for (const auto& [key, value] : request.query)
    if (key == "limit") limit = std::clamp<size_t>(std::stoul(value), 1, 50);
  Json list = Json::array();
  for (const User& user : users_) {
    if (list.size() == limit) break;
    list.push_back(userJson(user.id, user.login, user.email));
  }
  // Counts all users, not just those listed, so a client can tell that the list was cut short.
  response.headers.set("X-Total-Count", std::to_string(users_.size()));
  answer(response, 200, list);
}

// GET /users/{username}: Forgejo matches the name without regard to letter case.
void FakeForgejoAdmin::getUser(const std::string& login, ServerResponse& response) {
  // The answer carries the stored spelling of the login, which may differ in case from the one
  // asked for.
  for (const User& user : users_)
    if (strcasecmp(user.login.c_str(), login.c_str()) == 0)
      return answer(response, 200, userJson(user.id, user.login, user.email));
  apiError(response, 404, fmt::format("user redirect does not exist [name: {}]", login));
}

void FakeForgejoAdmin::createUser(const ServerRequest& request, ServerResponse& response) {
  auto body = jsonObject(request.body);
  if (!body) return apiError(response, 422, "invalid JSON body");
  std::string login = text(*body, "username"), email = text(*body, "email");
  if (login.empty() || email.empty()) return apiError(response, 422, "[Username Email]: Required");
  if (findUser(login)) return apiError(response, 422, fmt::format("user already exists [name: {}]", login));
  for (const User& user : users_)
    if (user.email == email)
      return apiError(response, 422, fmt::format("e-mail already in use [email: {}]", email));
  // The reference stays valid to the end of the method because nothing else is inserted.
  User& user = insertUser(login, email);
  user.password = text(*body, "password");
  // Recorded even when the request had no password, which adds an empty entry.
  passwordsSeen_.push_back(user.password);
  answer(response, 201, userJson(user.id, user.login, user.email));
}

void FakeForgejoAdmin::editUser(const std::string& login, const ServerRequest& request,
                                ServerResponse& response) {
  // The body is checked before the user, so malformed JSON for an unknown user gives 422, not 404.
  auto body = jsonObject(request.body);
  if (!body) return apiError(response, 422, "invalid JSON body");
  User* user = findUser(login);
  if (!user) return apiError(response, 404, fmt::format("user does not exist [uid: 0, name: {}]", login));
  // Only the password can be changed. A missing or empty one keeps the old, and other fields are
  // ignored while the answer is still 200.
  if (std::string password = text(*body, "password"); !password.empty()) {
    user->password = password;
    passwordsSeen_.push_back(password);
  }
  answer(response, 200, userJson(user->id, user->login, user->email));
}

void FakeForgejoAdmin::createToken(const std::string& login, const ServerRequest& request,
                                   ServerResponse& response) {
  auto credentials = basicCredentials(request.headers.get("Authorization"));
  User* user = findUser(login);
  // The order matters: credentials and user are tested before they are dereferenced. The login
  // must be the one in the path, and the last test keeps an account without a password from being
  // matched by an empty one.
  if (!credentials || !user || credentials->first != login || credentials->second != user->password ||
      user->password.empty())
    return apiError(response, 401, "user does not exist or password is wrong");
  auto body = jsonObject(request.body);
  if (!body) return apiError(response, 422, "invalid JSON body");
  std::string name = text(*body, "name");
  if (name.empty()) return apiError(response, 422, "[Name]: Required");
  // Missing scopes count as an empty list and are accepted; an explicit null is not an array and
  // gives 422.
  Json scopes = body->contains("scopes") ? (*body)["scopes"] : Json::array();
  if (!scopes.is_array()) return apiError(response, 422, "invalid scopes");
  // is_string comes first because get<std::string>() throws for other types.
  for (const Json& scope : scopes)
    if (!scope.is_string() || !kKnownScopes.contains(scope.get<std::string>()))
      return apiError(response, 400, "invalid access token scope provided");
  // Names are unique per user only; two users may use the same one.
  for (const auto& [existing, value] : user->tokens)
    if (existing == name) return apiError(response, 400, "access token name has been used already");
  long id = nextTokenId_++;
  // Builds 40 hex digits, the length of a SHA-1 value, without computing one: 8 from the id and 32
  // from a zero-padded hash. Id 1 gives the start "005107a1". The id part keeps tokens distinct
  // even if hashes collide. std::hash may differ between builds, so tests should read the value
  // from tokens() or the answer.
  std::string sha1 = fmt::format("{:08x}{:032x}", 0x5107a0u + id, std::hash<std::string>{}(login + name));
  user->tokens.emplace_back(name, sha1);
  answer(response, 201,
         Json{{"id", id},
              {"name", name},
              {"sha1", sha1},
              {"token_last_eight", sha1.substr(sha1.size() - 8)},
              {"scopes", scopes},
              {"repositories", nullptr}});
}

void FakeForgejoAdmin::addCollaborator(const std::string& repo, const std::string& login,
                                       const ServerRequest& request, ServerResponse& response) {
  // Checks run from repository to user to owner to permission, so an unknown repository gives 404
  // whatever else is wrong.
  auto it = repos_.find(repo);
  if (it == repos_.end()) return apiError(response, 404, "The target couldn't be found.");
  if (!findUser(login)) return apiError(response, 422, fmt::format("user does not exist [name: {}]", login));
  if (login == it->second.owner) return apiError(response, 422, "user is the owner of the repository");
  // The body is optional here: an empty or malformed one leads to the default permission instead
  // of an error.
  auto body = jsonObject(request.body);
  std::string permission = body ? text(*body, "permission") : "";
  if (permission.empty()) permission = "write";  // Forgejo's default
  if (permission != "read" && permission != "write" && permission != "admin")
    return apiError(response, 422, "invalid permission");
  // Repeating the request for the same user overwrites the earlier permission.
  it->second.collaborators[login] = permission;
  response.status = 204;
}

}  // namespace korva::testing
