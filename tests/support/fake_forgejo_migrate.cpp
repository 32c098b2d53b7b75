/*
 * Plays the migration endpoint by taking over the request handler of a FakeForgejo's server. A
 * request passes through serve, which checks path, method, token and body in that order and stops
 * at the first failure with apiError. A new name is then recorded and answered with
 * repositoryJson. The names in existing_ decide about conflicts, while created_ keeps what
 * requests added; both are shared with the test under one mutex. The FakeForgejo must outlive this
 * object, whose destructor still uses it.
 */
#include "support/fake_forgejo_migrate.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace korva::testing {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kTokenUser = "korva-admin";
constexpr const char* kSwaggerUrl = "https://forge.example/api/swagger";

void apiError(ServerResponse& response, int status, const std::string& message) {
  response.status = status;
  response.headers.set("Content-Type", "application/json;charset=utf-8");
  // The ordered Json type writes keys as listed here, message before url.
  response.body = Json{{"message", message}, {"url", kSwaggerUrl}}.dump();
}

// A missing key, a null and a value of another type all give "", so the required-field check in
// serve rejects a number just as it rejects an absent field.
std::string textField(const Json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : "";
}

// Only a JSON true counts; the string "true" gives false.
bool boolField(const Json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_boolean() && it->get<bool>();
}

// A Repository as Forgejo writes it after a migration (fields korva never reads included).
Json repositoryJson(const Json& request, std::int64_t id) {
  // Relies on serve having filled in repo_owner, or the full name would start with a bare slash.
  std::string owner = textField(request, "repo_owner"), name = textField(request, "repo_name");
  std::string fullName = owner + "/" + name;
  // Name, owner, private, mirror, mirror_interval and the clone address (as original_url) echo the
  // request. The other values are fixed, apart from the id and the URLs built from the full name.
  return {{"id", id},
          {"owner", {{"id", 3}, {"login", owner}, {"full_name", ""}, {"avatar_url", ""}}},
          {"name", name},
          {"full_name", fullName},
          {"description", ""},
          {"empty", false},
          {"private", boolField(request, "private")},
          {"fork", false},
          {"template", false},
          {"mirror", boolField(request, "mirror")},
          {"size", 0},
          {"html_url", "https://forge.example/" + fullName},
          {"ssh_url", "git@forge.example:" + fullName + ".git"},
          {"clone_url", "https://forge.example/" + fullName + ".git"},
          {"original_url", textField(request, "clone_addr")},
          {"default_branch", "main"},
          {"mirror_interval", textField(request, "mirror_interval")},
          {"mirror_updated", "2024-05-01T09:30:00+02:00"},
          {"created_at", "2024-05-01T09:30:00+02:00"},
          {"updated_at", "2024-05-01T09:30:00+02:00"}};
}

}  // namespace

FakeMigrations::FakeMigrations(FakeForgejo& forge) : forge_(forge) {
  // Replaces whatever handler the server had. The lambda holds this, so it has to be taken out
  // again in the destructor.
  forge_.server().setHandler(
      [this](const ServerRequest& request, ServerResponse& response) { serve(request, response); });
}

FakeMigrations::~FakeMigrations() { forge_.server().setHandler(nullptr); }

void FakeMigrations::addExisting(const std::string& fullName) {
  std::lock_guard lock(mu_);
  // Leaves created_ alone, so a name seeded here causes a 409 but is never reported as created by
  // a request.
  existing_.insert(fullName);
}

std::vector<std::string> FakeMigrations::created() const {
  std::lock_guard lock(mu_);
  return created_;
}

void FakeMigrations::serve(const ServerRequest& request, ServerResponse& response) {
  if (request.path != "/api/v1/repos/migrate") return apiError(response, 404, "404 page not found");
  if (request.method != "POST") return apiError(response, 405, "method not allowed");
  if (request.headers.get("Authorization") != std::string("token ") + FakeForgejo::kToken) {
    return apiError(response, 401, "token is required");
  }
  // Parse errors give a discarded value instead of an exception, so bad input is answered with
  // 422.
  auto body = Json::parse(request.body, nullptr, /*allow_exceptions=*/false);
  if (body.is_discarded() || !body.is_object()) return apiError(response, 422, "invalid JSON body");
  // Pairs the JSON key with the name used in the message: a missing repo_name gives "[RepoName]:
  // Required". clone_addr is checked first, so when both are missing only that one is reported.
  for (const auto& [key, field] :
       {std::pair{"clone_addr", "CloneAddr"}, std::pair{"repo_name", "RepoName"}}) {
    if (textField(body, key).empty()) return apiError(response, 422, fmt::format("[{}]: Required", field));
  }
  // Without an owner the repository goes to the token's own user.
  if (textField(body, "repo_owner").empty()) body["repo_owner"] = kTokenUser;
  std::string fullName = textField(body, "repo_owner") + "/" + textField(body, "repo_name");
  // Held from the lookup to the insertion, so two simultaneous requests for one name cannot both
  // get 201.
  std::lock_guard lock(mu_);
  if (existing_.contains(fullName)) {
    return apiError(response, 409, "The repository with the same name already exists.");
  }
  // Makes a second migration to the same name a conflict.
  existing_.insert(fullName);
  created_.push_back(fullName);
  response.status = 201;
  response.headers.set("Content-Type", "application/json;charset=utf-8");
  // Counted after the push: the first created repository gets id 41, the second 42.
  response.body = repositoryJson(body, static_cast<std::int64_t>(40 + created_.size())).dump();
}

}  // namespace korva::testing
