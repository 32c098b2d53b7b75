/*
 * Asks Forgejo to migrate an external repository as a mirror and prints the line needed to index
 * it. runMirrorRepo finds the token, settles name and owner, and hands a filled request to
 * forgejoMirrorRepo, which sends it and turns HTTP statuses into errors. The call goes through
 * HttpClient directly instead of forgejoClient, so its API prefix, its timeout and its status
 * checks are all set here. Output is written only after Forgejo's answer has been decoded.
 */
#include "forgejo/mirror.h"

#include <fmt/format.h>

#include <chrono>
#include <memory>

#include "base/strings.h"
#include "cli/command.h"
#include "core/credentials.h"
#include "core/forgejo_client.h"
#include "forgejo/group.h"
#include "forgejo/issue_api.h"
#include "forgejo/shared_flags.h"
#include "net/http_client.h"

namespace korva::forgejo {

namespace {

constexpr const char* kMirrorLong =
    R"(Creates a mirrored repository in Forgejo that tracks an external Git URL.
Forgejo polls the remote at --mirror-interval and syncs new commits automatically.

The mirror can then be indexed by Sourcebot: add the repository name to the
'repos' list in the configmap section of the Sourcebot environment's jsonnet
configuration in the monorepo, then apply that environment with its Bazel apply
target.

Examples:
  korva forgejo mirror-repo https://github.com/google/re2.git --owner opsowner --name re2
  korva forgejo mirror-repo https://github.com/fmtlib/fmt.git --owner opsowner --private)";

// Migration clones the remote before Forgejo answers, so it gets more time than ordinary calls.
constexpr std::chrono::seconds kMigrateTimeout{30};

// Code search indexes mirrors under the operations owner, whoever owns the mirror in Forgejo.
constexpr std::string_view kSourcebotOwner = "opsowner";

}  // namespace

// The keys are Forgejo's own names and must stay as they are; "mirror" is what makes the migration
// a continuing mirror instead of a one-time import.
nlohmann::ordered_json toJson(const migrateRepoRequest& request) {
  return json::Object()
      .field("clone_addr", request.CloneAddr)
      .field("repo_name", request.RepoName)
      .field("repo_owner", request.RepoOwner)
      .field("mirror", request.Mirror)
      .field("mirror_interval", request.MirrorInterval)
      .field("private", request.Private)
      .build();
}

void readJson(json::Reader& reader, migrateRepoResponse& response) {
  reader.field("full_name", response.FullName).field("html_url", response.HTMLURL);
}

// A remote ending in google/re2.git loses the four characters of ".git" and gives re2. The suffix
// is tested before the split, so it is dropped only at the very end of the URL.
std::string mirrorNameFromUrl(std::string_view remoteUrl) {
  if (remoteUrl.ends_with(".git")) remoteUrl.remove_suffix(4);
  return std::string(split(remoteUrl, "/").back());
}

// Every trailing slash is dropped first, since the path added to baseUrl starts with one and would
// otherwise give a double slash. baseUrl must not already contain /api/v1.
Result<migrateRepoResponse> forgejoMirrorRepo(const Environment& env, std::string_view baseUrl,
                                              const std::string& token, const migrateRepoRequest& request) {
  while (baseUrl.ends_with('/')) baseUrl.remove_suffix(1);
  auto post =
      newPostRequest(fmt::format("{}/api/v1/repos/migrate", baseUrl), token, json::encode(toJson(request)));
  if (!post) return fail(post.error());
  auto response = HttpClient(env, {.timeout = kMigrateTimeout}).send(*post);
  if (!response) return fail(response.error());
  // 409 has to be tested first, because it also matches the check for 300 and above and would lose
  // its own message there.
  if (response->status == 409) return failf("repository already exists on Forgejo");
  if (response->status >= 300)
    return failf("Forgejo returned HTTP {}: {}", response->status, trimSpace(response->body));
  migrateRepoResponse created;
  if (auto decoded = json::decode(response->body, created); !decoded)
    return fail(wrap(decoded.error(), "parsing response"));
  return created;
}

// The token is looked up first, so a missing token is reported before a missing owner. The owner
// is checked here because the command does not mark the flag as required.
Status runMirrorRepo(const MirrorRepoOptions& opts, const std::string& remoteUrl, Io& io) {
  auto token = resolveToken(io.env, opts.host, &io.err);
  if (!token) return fail(token.error());
  std::string name = opts.name.empty() ? mirrorNameFromUrl(remoteUrl) : opts.name;
  if (opts.owner.empty()) return failf("--owner is required");
  auto created = forgejoMirrorRepo(io.env, forgejoBaseUrl(opts.host), *token,
                                   {.CloneAddr = remoteUrl,
                                    .RepoName = name,
                                    .RepoOwner = opts.owner,
                                    .Mirror = true,
                                    .MirrorInterval = opts.mirrorInterval,
                                    .Private = opts.privateRepo});
  if (!created) return fail(created.error());
  io.out << fmt::format("Mirrored: {}\n", created->HTMLURL);
  // Uses the name that was asked for under the fixed owner: --owner tools --name re2 creates the
  // mirror for tools but prints "opsowner/re2", in quotes.
  io.out << fmt::format("Add to sourcebot configmap: {}\n",
                        goQuote(fmt::format("{}/{}", kSourcebotOwner, name)));
  return {};
}

void registerForgejoMirrorCommands(cli::Command& root) {
  // forgejoGroup finds or creates the parent, so this works whichever `forgejo` command is
  // registered first.
  auto& cmd = forgejoGroup(root).addCommand("mirror-repo <remote-url>",
                                            "Create a live Forgejo mirror of an external repository");
  cmd.longDescription = kMirrorLong;
  cmd.args = cli::ArgRule::exactly(1);
  auto opts = std::make_shared<MirrorRepoOptions>();
  auto& flags = cmd.flags();
  addHostFlag(flags, &opts->host);
  flags.addString("owner", &opts->owner, "", "Forgejo owner for the new repo (required)");
  flags.addString("name", &opts->name, "", "Repo name on Forgejo (default: inferred from URL)");
  flags.addBool("private", &opts->privateRepo, false, "Make the mirrored repo private");
  // The interval's default lives in the flag; MirrorRepoOptions starts with an empty one.
  flags.addString("mirror-interval", &opts->mirrorInterval, "8h0m0s", "How often to sync from the remote");
  cmd.action = [opts](const std::vector<std::string>& args, Io& io) {
    // args[0] exists because the exactly(1) rule above asks for one argument.
    return runMirrorRepo(*opts, args[0], io);
  };
}

}  // namespace korva::forgejo
