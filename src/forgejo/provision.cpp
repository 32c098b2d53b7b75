#include "forgejo/provision.h"

#include <memory>

#include "build_config.h"
#include "cli/command.h"
#include "forgejo/group.h"
#include "forgejo/shared_flags.h"

namespace korva::forgejo {

namespace {

constexpr const char* kProvisionLong =
    R"(Creates a Forgejo user for each named slot (if it does not already exist),
generates a new API token, and optionally grants write access to repositories.

With --operator, usernames follow the pattern <agent>-<operator>-<N>:
  korva-slot-1 with --agent claude --operator tbq  ->  claude-tbq-1
  korva-slot-5 with --agent qwen --operator tbq    ->  qwen-tbq-5
Without --operator, falls back to <slot>-bot (legacy).

--repo grants write collaborator access to a repository and may be repeated.
--save writes the tokens to ~/.config/korva/credentials.json, where the other
commands find them.

Examples:
  korva forgejo provision --operator tbq --slot korva-slot-1 --slot korva-slot-2 \
    --slot korva-slot-3 --slot korva-slot-4 --repo opsowner/korva --save
  korva forgejo provision --slot korva-slot-1 --format shell)";

}  // namespace

void registerForgejoProvisionCommands(cli::Command& root) {
  auto& cmd = forgejoGroup(root).addCommand(
      "provision", "Declaratively provision per-slot Forgejo accounts and API tokens");
  cmd.longDescription = kProvisionLong;
  cmd.args = cli::ArgRule::any();
  auto opts = std::make_shared<ForgejoProvisionOptions>();
  auto& flags = cmd.flags();
  addHostFlag(flags, &opts->host);
  flags.addString("admin-token", &opts->adminToken, "",
                  "Forgejo admin token (or set FORGEJO_TOKEN / tea config)");
  flags.addStringArray("slot", &opts->slots, "Slot name to provision (repeatable, e.g. korva-slot-1)");
  flags.addString(
      "agent", &opts->agent, "claude",
      "Agent model prefix for username derivation (e.g. claude → claude-tbq-N, qwen → qwen-tbq-N)");
  flags.addString("operator", &opts->operatorPrefix, "",
                  "Operator prefix for username derivation (e.g. tbq → <agent>-tbq-N)");
  flags.addStringArray("repo", &opts->repos,
                       "Grant write access to this repo (repeatable, format: owner/repo)");
  flags.addString("email-domain", &opts->emailDomain, buildConfig::emailDomain,
                  "Domain for bot account email addresses");
  flags.addString("format", &opts->format, "table", "Output format: table, shell, json");
  flags.addBool("save", &opts->save, false, "Save tokens to ~/.config/korva/credentials.json");
  cmd.action = cli::notImplemented(opts);
}

}  // namespace korva::forgejo
