/*
 * Declares the two subcommands and ties their flags to option structs. Each register function
 * creates one struct, hands the flag set the addresses of its fields, and installs an action that
 * passes the filled struct to runDispatcher or runBroadcast. Nothing is started at registration:
 * the fields hold their defaults until the command line is parsed, and the action reads them when
 * it is called.
 */
#include "dispatcher/commands.h"

#include <memory>
#include <string>
#include <vector>

#include "cli/command.h"
#include "core/log_format_flag.h"
#include "net/url.h"

namespace korva::dispatcher {

namespace {

// A raw string: line breaks, backslashes and the dollar sign reach the help text as typed. It ends
// at the first closing parenthesis followed directly by a double quote, so that pair must not
// occur inside the text.
constexpr const char* kRunLong = R"(Register a wildcard listener with the webhook relay for the given repo and
route incoming events to the configured agent slots.

On a Forgejo comment containing "/claude <intent>", the dispatcher finds a free
slot whose wakeup listener is reachable, POSTs a dispatch message to that slot's
/wakeup and posts an acknowledgement comment on the issue or PR.
On "/claude stop" it signals the working slot and marks it free.

Slots are given as --slot name=http://127.0.0.1:PORT pairs.

Example:
  korva dispatcher run --repo opsowner/korva \
    --slot slot-1=http://127.0.0.1:19999 \
    --slot slot-2=http://127.0.0.1:20000 \
    --forgejo-token "$FORGEJO_TOKEN")";

constexpr const char* kBroadcastLong =
    R"(POST a JSON message to /broadcast on the local dispatcher, which fans it out
to every configured slot's /wakeup. Each slot prints a WAKEUP line, so a watching
agent session sees it immediately.

Example:
  korva dispatcher broadcast --message "korva was updated: reinstall it and restart your wakeup listener")";

// Creates the options before the flags, since each flag needs the address of a field, and sets the
// action last, when the struct can be captured.
void registerRun(cli::Command& group) {
  auto& cmd =
      group.addCommand("run", "Start the dispatcher: register with the relay and route events to slots");
  cmd.longDescription = kRunLong;
  // The action leaves its argument list unnamed and unread, so positional words have no effect on
  // the run.
  cmd.args = cli::ArgRule::any();
  // The flags keep plain pointers into this struct, which must therefore outlive this function:
  // the copy of the shared pointer in the action keeps it alive for as long as the command holds
  // that action.
  auto opts = std::make_shared<RunOptions>();
  auto& flags = cmd.flags();
  addLogFormatFlag(flags);
  // Single-valued fields are passed twice, as the address to write to and as the current value for
  // the default. A default is therefore changed in RunOptions, not here.
  flags.addString("repo", &opts->repo, opts->repo, "Forgejo repo in owner/name form");
  flags.addString("relay", &opts->relay, opts->relay, "Relay base URL");
  flags.addBool(
      "no-relay", &opts->noRelay, opts->noRelay,
      "Skip relay registration entirely — no Forgejo events are received (Matrix-only dispatcher; use "
      "when another dispatcher instance owns Forgejo /claude routing)");
  flags.addString(
      "matrix-room-routing", &opts->matrixRoomRouting, opts->matrixRoomRouting,
      "How Matrix messages map to slots: 'any' dispatches to any free slot (legacy); 'bound' delivers "
      "only to the slot whose --slot-matrix-room matches the message's room (busy slot: passed through "
      "to the running session; unbound room: dropped)");
  flags.addString("self-url", &opts->selfUrl, opts->selfUrl,
                  "Override self URL sent to the relay (default: auto-detected LAN IP); use for in-cluster "
                  "deployments where the pod IP is not the routable address");
  flags.addInt("port", &opts->port, opts->port, "Local port for the dispatcher HTTP server");
  flags.addString("listen-address", &opts->listenAddress, opts->listenAddress,
                  "IP address the dispatcher HTTP server listens on (default: all interfaces); e.g. "
                  "127.0.0.1 to accept only local clients");
  // Repeatable flags are given no default: their vectors start out empty.
  flags.addStringArray("slot", &opts->slots, "Slot in name=URL form (repeatable)");
  flags.addStringArray(
      "slot-token", &opts->slotTokens,
      "Per-slot Forgejo token in name=token form (repeatable); overrides --forgejo-token for that "
      "slot's ack comments");
  flags.addString("slot-tokens-file", &opts->slotTokensFile, opts->slotTokensFile,
                  "File of per-slot Forgejo tokens, name=token per line, readable by its owner only (or set "
                  "KORVA_SLOT_TOKENS); keeps them out of the process list, unlike --slot-token");
  flags.addStringArray(
      "slot-matrix-room", &opts->slotMatrixRooms,
      "Per-slot default Matrix reply room in name=roomID form (repeatable); included in "
      "Forgejo-originated dispatch payloads so the agent knows where to send Matrix replies");
  flags.addString("forgejo-url", &opts->forgejoUrl, opts->forgejoUrl, "Forgejo base URL");
  flags.addString("forgejo-token", &opts->forgejoToken, opts->forgejoToken,
                  "Forgejo API token (or set FORGEJO_TOKEN)");
  flags.addString(
      "matrix-bot-token", &opts->matrixBotToken, opts->matrixBotToken,
      "Matrix bot access token forwarded to agents in Matrix dispatch messages (or set MATRIX_BOT_TOKEN)");
  flags.addString(
      "matrix-sync-token", &opts->matrixSyncToken, opts->matrixSyncToken,
      "Matrix access token for the dispatcher's embedded sync loop (or set MATRIX_SYNC_TOKEN); enables "
      "retiring the external matrix-bot");
  // The conversion belongs to the flag just added, so it must stay chained to this call. The relay
  // and Forgejo addresses are bound without one.
  flags
      .addString("matrix-homeserver", &opts->matrixHomeserver, opts->matrixHomeserver,
                 "Matrix homeserver URL for the embedded sync loop")
      .withConversion(serviceBaseUrl);
  // An empty value means something here and differs from leaving the flag out, which keeps the
  // default path under /tmp.
  flags.addString("state-file", &opts->stateFile, opts->stateFile,
                  "Path to persist slot/queue state across restarts (empty string disables)");
  flags.addString("etcd", &opts->etcd, opts->etcd,
                  "Keep the state in etcd at these members (host:port, comma-separated) instead of the state "
                  "file; several dispatchers may then run, of which one acts");
  // The field's own default is empty, because the real one depends on --repo: with the default
  // repository it comes to /korva/opsowner/korva/.
  flags.addString("etcd-prefix", &opts->etcdPrefix, opts->etcdPrefix,
                  "Key prefix of this repository's dispatcher state in etcd (default /korva/<repo>/)");
  // Held in nanoseconds; the default of 5 seconds is 5,000,000,000 of them.
  flags.addDuration("etcd-lease", &opts->etcdLease, opts->etcdLease,
                    "Lease of the acting dispatcher in etcd: another one acts this long after it died");
  flags.addBool("dashboard", &opts->dashboard, opts->dashboard,
                "Serve a read-only operator dashboard at /ui: slots, queue and each slot's live thoughts");
  // Captures the pointer, not a copy of the options, so the values parsed after registration are
  // the ones the dispatcher sees.
  cmd.action = [opts](const std::vector<std::string>&, Io& io) { return runDispatcher(*opts, io); };
}

// Built like registerRun, with its own options struct kept alive by the action in the same way.
void registerBroadcast(cli::Command& group) {
  auto& cmd =
      group.addCommand("broadcast", "Send a message to all slot wakeup listeners via the local dispatcher");
  cmd.longDescription = kBroadcastLong;
  cmd.args = cli::ArgRule::any();
  auto opts = std::make_shared<BroadcastOptions>();
  auto& flags = cmd.flags();
  // The default, 18081, repeats that of RunOptions::port, and the two must change together. A
  // dispatcher run with --port 18090 is reached with --dispatcher-port 18090.
  flags.addInt("dispatcher-port", &opts->dispatcherPort, opts->dispatcherPort, "Local dispatcher port");
  flags.addString("message", &opts->message, opts->message,
                  "Human-readable message to include in the broadcast");
  // With neither this flag nor --message given, the payload carries the event "broadcast" and an
  // empty message.
  flags.addString("event", &opts->event, opts->event, "Event type to set in the broadcast payload");
  cmd.action = [opts](const std::vector<std::string>&, Io& io) { return runBroadcast(*opts, io); };
}

}  // namespace

// The group gets no action of its own here; the work is done by the subcommands added below it.
void registerDispatcherCommands(cli::Command& root) {
  auto& group =
      root.addCommand("dispatcher", "Non-LLM dispatcher that routes Forgejo events to Claude agent slots");
  registerRun(group);
  registerBroadcast(group);
}

}  // namespace korva::dispatcher
