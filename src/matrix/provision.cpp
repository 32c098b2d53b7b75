#include "matrix/provision.h"

#include <memory>
#include <string>
#include <vector>

#include "cli/command.h"
#include "matrix/group.h"

namespace korva::matrix {

namespace {

constexpr const char* kProvisionLong =
    R"(Creates a Matrix user for each named slot (via mas-cli in the MAS pod) and
issues a new compatibility access token for each.

With --operator, usernames follow the pattern <agent>-<operator>-<N>:
  korva-slot-1 with --agent claude --operator tbq  ->  claude-tbq-1
  korva-slot-5 with --agent qwen --operator tbq    ->  qwen-tbq-5
Without --operator, falls back to <slot>-bot (legacy).

With --dispatcher, also provisions <agent>-<operator>-dispatcher; its token is
saved under the key "korva-dispatcher" in credentials.json and is picked up
automatically by korva dispatcher run.

Existing users are left untouched; only a new token is issued.

--save writes the tokens to ~/.config/korva/credentials.json so that other
commands (matrix-send, matrix-read, dispatcher run, ...) find them.

Requires kubectl access to the cluster with exec permissions on the matrix namespace.

Examples:
  korva matrix provision --operator tbq --slot korva-slot-1 --slot korva-slot-2 \
    --slot korva-slot-3 --slot korva-slot-4 --dispatcher --save
  korva matrix provision --slot korva-slot-1 --format json)";

}  // namespace

void registerMatrixProvisionCommands(cli::Command& root) {
  auto& cmd = matrixGroup(root).addCommand(
      "provision", "Declaratively provision per-slot Matrix accounts and access tokens");
  cmd.longDescription = kProvisionLong;
  cmd.args = cli::ArgRule::any();
  auto opts = std::make_shared<ProvisionOptions>();
  auto& flags = cmd.flags();
  flags.addString("namespace", &opts->kubeNamespace, opts->kubeNamespace,
                  "Kubernetes namespace where the MAS pod runs");
  flags.addString("homeserver", &opts->homeserver, opts->homeserver,
                  "Matrix homeserver domain (used to construct MXIDs)");
  flags.addStringArray("slot", &opts->slots, "Slot name to provision (repeatable, e.g. korva-slot-1)");
  flags.addString(
      "agent", &opts->agent, opts->agent,
      "Agent model prefix for username derivation (e.g. claude → claude-tbq-N, qwen → qwen-tbq-N)");
  flags.addString("operator", &opts->operatorName, opts->operatorName,
                  "Operator prefix for username derivation (e.g. tbq → <agent>-tbq-N)");
  flags.addBool("dispatcher", &opts->dispatcher, opts->dispatcher,
                "Also provision a dispatcher Matrix account (<agent>-<operator>-dispatcher), saved as "
                "korva-dispatcher");
  flags.addString("format", &opts->format, opts->format, "Output format: table, json");
  flags.addBool("save", &opts->save, opts->save, "Save tokens to ~/.config/korva/credentials.json");
  cmd.action = cli::notImplemented(opts);
}

}  // namespace korva::matrix
