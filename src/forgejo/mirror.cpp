#include "forgejo/mirror.h"

#include <memory>

#include "cli/command.h"
#include "forgejo/group.h"
#include "forgejo/shared_flags.h"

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

}  // namespace

void registerForgejoMirrorCommands(cli::Command& root) {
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
  flags.addString("mirror-interval", &opts->mirrorInterval, "8h0m0s", "How often to sync from the remote");
  cmd.action = cli::notImplemented(opts);
}

}  // namespace korva::forgejo
