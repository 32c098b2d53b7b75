// `forgejo mirror-repo`: a Forgejo pull mirror of an external git repository, made with one call of
// Forgejo's repository-migration API.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/environment.h"
#include "base/error.h"
#include "base/io.h"
#include "base/json.h"

namespace korva::cli {
class Command;
}

namespace korva::forgejo {

struct MirrorRepoOptions {
  std::string host;
  std::string owner;
  std::string name;
  bool privateRepo = false;
  std::string mirrorInterval;
};

// The body of POST /api/v1/repos/migrate, written in field order. No remote credentials and no service
// type: the remote must be readable without authentication.
struct migrateRepoRequest {
  std::string CloneAddr;       // "clone_addr": the remote URL as given
  std::string RepoName;        // "repo_name"
  std::string RepoOwner;       // "repo_owner"
  bool Mirror = true;          // "mirror"
  std::string MirrorInterval;  // "mirror_interval": passed on unchecked, Forgejo judges it
  bool Private = false;        // "private"
};
nlohmann::ordered_json toJson(const migrateRepoRequest& request);

// What is read of the new repository.
struct migrateRepoResponse {
  std::string FullName;  // "full_name"
  std::string HTMLURL;   // "html_url"
};
void readJson(json::Reader& reader, migrateRepoResponse& response);

// The repository name a remote URL suggests: a trailing ".git" dropped, then the last "/"-separated piece
// (empty when the URL ends in "/").
std::string mirrorNameFromUrl(std::string_view remoteUrl);

// POSTs the request to baseUrl (trailing "/" dropped) + "/api/v1/repos/migrate" with a 30-second limit.
// 409 fails with "repository already exists on Forgejo"; another status of 300 or more with
// "Forgejo returned HTTP %d: %s" (body trimmed); an undecodable answer with "parsing response: <cause>".
Result<migrateRepoResponse> forgejoMirrorRepo(const Environment& env, std::string_view baseUrl,
                                              const std::string& token, const migrateRepoRequest& request);

// `forgejo mirror-repo <remote-url>`: prints "Mirrored: <html_url>" and the Sourcebot configmap line.
Status runMirrorRepo(const MirrorRepoOptions& opts, const std::string& remoteUrl, Io& io);

// Attaches `mirror-repo` to the `forgejo` group.
void registerForgejoMirrorCommands(cli::Command& root);

}  // namespace korva::forgejo
