/*
 * Creates Matrix accounts for slots and, on request, for a dispatcher, and obtains an access token
 * for each. runMatrixProvision checks options and names before it touches the cluster, then has
 * provisionMatrixAccount handle one account at a time, slots first and the dispatcher last. Those
 * calls share two lists: the results, and the keys whose token could not be stored. The table or
 * JSON is written after the last account, so an account that fails ends the run before any result
 * is printed.
 */
#include "matrix/provision.h"

#include <fmt/ranges.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/output.h"
#include "base/strings.h"
#include "cli/command.h"
#include "core/credentials.h"
#include "core/slot_username.h"
#include "matrix/group.h"
#include "matrix/mas.h"
#include "net/url.h"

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

// Takes the place of a slot name for the dispatcher, both as the key in the credentials file and
// in the slot column of the output.
constexpr const char* kDispatcherKey = "korva-dispatcher";

// Touches only a first byte from a to z, whatever the locale: "claude" becomes "Claude", while
// empty text or text starting with a digit comes back as it was.
std::string capitalised(std::string text) {
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
  return text;
}

// Works byte by byte, so "tbq" becomes "TBQ"; the bytes of multi-byte UTF-8 characters lie outside
// a to z and stay unchanged.
std::string upperCase(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

// The server name of user IDs: --homeserver as users paste it (with "https://" or "http://" in front and
// "/" at the end, which are dropped) must come down to host[:port], or the IDs saved for the listener would
// never match its own messages.
Result<std::string> serverName(std::string_view homeserver) {
  std::string_view name = homeserver;
  if (name.starts_with("https://")) name.remove_prefix(8);
  if (name.starts_with("http://")) name.remove_prefix(7);
  while (name.ends_with('/')) name.remove_suffix(1);
  if (!isHostPort(name))
    return failf("--homeserver {} is not a server name (host or host:port, e.g. matrix.example.org)",
                 goQuote(homeserver));
  return std::string(name);
}

// With values that fit their columns, the token starts after 20+1+20+1+8+1+45+1 = 97 characters.
// It comes last and unpadded, so its length cannot shift another column.
void printTableRow(std::ostream& out, std::string_view slot, std::string_view username,
                   std::string_view created, std::string_view mxid, std::string_view token) {
  out << padRight(slot, 20) << ' ' << padRight(username, 20) << ' ' << padRight(created, 8) << ' '
      << padRight(mxid, 45) << ' ' << token << '\n';
}

void printResults(const std::vector<result>& results, const std::string& format, std::ostream& out) {
  // Only the exact word "json" selects JSON; every other value gives the table.
  if (format == "json") {
    writeExact(out, json::encode(json::toValue(results), 2) + "\n");
  } else {
    printTableRow(out, "SLOT", "USERNAME", "CREATED", "MXID", "TOKEN");
    // The rule spans the 97 characters before the token and 23 more beneath it.
    out << std::string(120, '-') << '\n';
    for (const result& r : results)
      printTableRow(out, r.Slot, r.Username, r.Created ? "yes" : "no", r.MXID, r.Token);
  }
  out.flush();
}

// provisionMatrixAccount: one account registered (or kept), a new token issued, the result appended and,
// with --save, stored under `key`.
Status provisionMatrixAccount(const ProvisionOptions& opts, const std::string& server, Io& io,
                              const std::string& key, const accountName& name, std::vector<result>& results,
                              std::vector<std::string>& unsaved) {
  // The server part has to be the bare name from serverName: "claude-tbq-1" on
  // "matrix.example.org" gives "@claude-tbq-1:matrix.example.org".
  std::string mxid = fmt::format("@{}:{}", name.username, server);
  auto created = masRegisterUser(opts.kubeNamespace, name.username, name.displayName);
  // This tests whether the call failed, not the bool inside: an existing user arrives here as a
  // success holding false and goes on to get a token.
  if (!created) return fail(wrapf(created.error(), "register {}", goQuote(name.username)));
  auto token = masIssueToken(opts.kubeNamespace, name.username);
  if (!token) return fail(wrapf(token.error(), "issue token for {}", goQuote(name.username)));
  // Recorded before the save is tried, so a token that cannot be stored still reaches the printed
  // results.
  results.push_back({key, name.username, mxid, *token, *created});
  // A failed save does not stop the run, because the token has been issued by now and the
  // remaining accounts can still be handled. It gives a warning, and the key put into unsaved
  // makes the whole run fail at the end.
  if (opts.save)
    if (auto saved = saveSlotCredentials(io.env, key, "", "", *token, mxid); !saved) {
      io.err << "warning: could not save credentials for " << key << ": " << saved.error().message() << '\n';
      unsaved.push_back(key);
    }
  return {};
}

}  // namespace

nlohmann::ordered_json toJson(const result& in) {
  return json::Object()
      .field("slot", in.Slot)
      .field("username", in.Username)
      .field("mxid", in.MXID)
      .field("token", in.Token)
      .field("created", in.Created)
      .build();
}

// With an operator and a slot that has a number, the display name is built from the parts: claude,
// tbq and number 1 give "Claude TBQ-1". Without an operator, or when slotNumber hands the slot
// back unchanged, the full slot name goes in brackets, as in "Claude (korva-slot-1)".
accountName slotAccountName(const std::string& agent, const std::string& operatorName,
                            const std::string& slot) {
  std::string username = slotUsername(agent, operatorName, slot);
  std::string number = slotNumber(slot);
  if (!operatorName.empty() && number != slot)
    return {username, fmt::format("{} {}-{}", capitalised(agent), upperCase(operatorName), number)};
  return {username, fmt::format("{} ({})", capitalised(agent), slot)};
}

// Agent claude and operator tbq give the username "claude-tbq-dispatcher" and the display name
// "Claude TBQ Dispatcher".
accountName dispatcherAccountName(const std::string& agent, const std::string& operatorName) {
  return {fmt::format("{}-{}-dispatcher", agent, operatorName),
          fmt::format("{} {} Dispatcher", capitalised(agent), upperCase(operatorName))};
}

Status runMatrixProvision(const ProvisionOptions& opts, Io& io) {
  if (opts.slots.empty() && !opts.dispatcher) return failf("at least one --slot or --dispatcher is required");
  // The operator is a part of the dispatcher's username; an empty one would produce
  // "claude--dispatcher".
  if (opts.dispatcher && opts.operatorName.empty()) return failf("--dispatcher requires --operator");
  // Names and server name are both checked ahead of the first account, so input refused here
  // leaves nothing created.
  if (auto status = checkAccountNames(opts.slots, opts.agent, opts.operatorName); !status) return status;
  auto server = serverName(opts.homeserver);
  if (!server) return fail(server.error());

  std::vector<result> results;
  std::vector<std::string>
      unsaved;  // printed tokens that --save could not store: the run fails after printing
  // Accounts done before a failure stay registered. A later run finds them as existing users,
  // reports them as not created and issues new tokens for them.
  for (const std::string& slot : opts.slots)
    if (auto status = provisionMatrixAccount(
            opts, *server, io, slot, slotAccountName(opts.agent, opts.operatorName, slot), results, unsaved);
        !status)
      return fail(wrapf(status.error(), "slot {}", slot));
  if (opts.dispatcher)
    if (auto status =
            provisionMatrixAccount(opts, *server, io, kDispatcherKey,
                                   dispatcherAccountName(opts.agent, opts.operatorName), results, unsaved);
        !status)
      return fail(wrapf(status.error(), "dispatcher"));
  printResults(results, opts.format, io.out);
  if (!unsaved.empty()) return failf("could not save credentials for {}", fmt::join(unsaved, ", "));
  return {};
}

void registerMatrixProvisionCommands(cli::Command& root) {
  auto& cmd = matrixGroup(root).addCommand(
      "provision", "Declaratively provision per-slot Matrix accounts and access tokens");
  cmd.longDescription = kProvisionLong;
  // Positional arguments are accepted in any number, and the action ignores them.
  cmd.args = cli::ArgRule::any();
  // The flags write into this object through raw pointers, and the action's captured copy of the
  // shared pointer keeps it alive after this function has returned.
  auto opts = std::make_shared<ProvisionOptions>();
  auto& flags = cmd.flags();
  // The value already in the options serves as the default, so defaults are changed in
  // ProvisionOptions and not here.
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
  cmd.action = [opts](const std::vector<std::string>&, Io& io) { return runMatrixProvision(*opts, io); };
}

}  // namespace korva::matrix
