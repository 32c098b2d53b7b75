/*
 * Adds the "relay" group and its "run" command to the command tree. Registration binds each flag
 * to a field of one RunOptions object and stores an action; nothing is served until that action
 * passes the filled options to runRelay.
 */
#include "relay/commands.h"

#include <memory>

#include "cli/command.h"
#include "core/log_format_flag.h"

namespace korva::relay {
namespace {

// A raw string, so its line breaks and indentation belong to the help text. It names flags and
// variables in prose and has to be changed along with them.
constexpr const char* kRunLong =
    R"(Take Forgejo's webhooks and deliver them, as event records, to the listeners
registered with this relay (the dispatcher and the slots' wakeup listeners).

Point a Forgejo webhook of type "Forgejo" at http://<host>:<port>/forgejo with
content type application/json and a secret; give the relay the same secret in
the file named by --webhook-secret-file or in KORVA_WEBHOOK_SECRET. Webhooks
without the right signature are refused.

Every event taken is written to the data directory before Forgejo hears it was
taken, and is posted to each registered listener that wants it, in order, again
and again until the listener answers. Registrations are kept there too, so a
restart forgets nobody. Forgejo sends each webhook once: on start and every
--reconcile-interval the relay asks Forgejo (with the usual Forgejo token) for
the comments written since its last look and forwards those it never saw.
With KORVA_EVENT_TOKEN set, registering and posting to /event require it.

Example:
  KORVA_WEBHOOK_SECRET=... korva relay run --data-dir /var/lib/korva-relay)";

void registerRun(cli::Command& group) {
  auto& cmd = group.addCommand("run", "Start the relay: take Forgejo webhooks and deliver them to listeners");
  cmd.longDescription = kRunLong;
  cmd.args = cli::ArgRule::any();
  // Shared because the flags get the addresses of its fields and the action runs after this
  // function has returned; the copy captured by the action keeps the object alive. Its defaults,
  // including the Forgejo URL from deploymentSettings(), are worked out here, at registration.
  auto opts = std::make_shared<RunOptions>();
  auto& flags = cmd.flags();
  addLogFormatFlag(flags);
  // Each flag's default is the field's own initial value, so a default is changed in RunOptions
  // and not here.
  flags.addInt("port", &opts->port, opts->port, "Local port for the relay HTTP server");
  flags.addString("listen-address", &opts->listenAddress, opts->listenAddress,
                  "IP address the relay HTTP server listens on; e.g. 127.0.0.1 to accept only local clients");
  // The default passed is the empty string, so the description has to spell out the directory
  // used.
  flags.addString("data-dir", &opts->dataDir, opts->dataDir,
                  "Directory for registrations and undelivered events (default: ~/.local/state/korva/relay)");
  flags.addString("webhook-secret-file", &opts->webhookSecretFile, opts->webhookSecretFile,
                  "File holding the secret of the Forgejo webhook (or set KORVA_WEBHOOK_SECRET)");
  flags.addBool("insecure-unsigned", &opts->insecureUnsigned, opts->insecureUnsigned,
                "Run without a webhook secret and take unsigned webhooks from anyone who reaches the port");
  flags.addString("forgejo-url", &opts->forgejoUrl, opts->forgejoUrl,
                  "Forgejo base URL, asked for comments whose webhook never arrived");
  flags.addDuration(
      "reconcile-interval", &opts->reconcileInterval, opts->reconcileInterval,
      "How often to ask Forgejo for comments whose webhook never arrived (0 turns catch-up off)");
  // The positional arguments are accepted by the rule above and ignored here; only the flags reach
  // runRelay.
  cmd.action = [opts](const std::vector<std::string>&, Io& io) { return runRelay(*opts, io); };
}

}  // namespace

void registerRelayCommands(cli::Command& root) {
  auto& group = root.addCommand("relay", "Webhook relay: Forgejo events to the dispatcher and the slots");
  registerRun(group);
}

}  // namespace korva::relay
