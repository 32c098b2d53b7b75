/*
 * Gives each named slot a Forgejo account with a new password and API token, then access to the
 * requested repositories. runForgejoProvision checks its input and finds an admin token before it
 * touches an account, then handles the slots one after another through a single admin client. For
 * each slot the order is account, password, token, save, grants. The first failing account or
 * grant stops the slots after it, but the results gathered so far are still printed; a failed save
 * lets the run go on and makes it fail at the end.
 */
#include "forgejo/provision.h"

#include <fmt/ranges.h>

#include <memory>
#include <ostream>

#include "base/json.h"
#include "base/output.h"
#include "base/strings.h"
#include "cli/command.h"
#include "core/credentials.h"
#include "core/settings.h"
#include "core/slot_username.h"
#include "forgejo/admin_client.h"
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

struct repoGrant {
  std::string owner;
  std::string name;
};

// Each --repo split at its first "/". Owner and name must be non-empty and must not be "." or "..", which
// would move the request to another API path; the name is sent as one escaped path segment.
Result<std::vector<repoGrant>> repoGrants(const std::vector<std::string>& repos) {
  std::vector<repoGrant> grants;
  for (const std::string& repo : repos) {
    // "opsowner/korva" gives owner "opsowner" and name "korva", while "a/b/c" gives "a" and "b/c".
    // "korva", "/korva" and "../korva" are refused, and one bad value rejects the whole list.
    auto parts = cut(repo, "/");
    auto usable = [](std::string_view part) { return !part.empty() && part != "." && part != ".."; };
    if (!parts || !usable(parts->first) || !usable(parts->second))
      return failf("--repo {} must be in owner/repo format", goQuote(repo));
    grants.push_back({std::string(parts->first), std::string(parts->second)});
  }
  return grants;
}

// The padded columns and their spaces take 20+1+30+1+8+1 = 61 characters, so the token starts at
// the 62nd when the values fit. It comes last and unpadded because its length does not affect
// alignment there.
void printTableRow(std::ostream& out, std::string_view slot, std::string_view username,
                   std::string_view created, std::string_view token) {
  out << padRight(slot, 20) << ' ' << padRight(username, 30) << ' ' << padRight(created, 8) << ' ' << token
      << '\n';
}

// Any format other than "json" or "shell" falls through to the table, so a misspelt one still
// shows the tokens.
void printResults(const std::vector<result>& results, const std::string& format, std::ostream& out) {
  if (format == "json") {
    writeExact(out, json::encode(json::toValue(results), 2) + "\n");
  } else if (format == "shell") {
    // One line per slot in the form --slot-token korva-slot-1=TOKEN, without a header.
    for (const result& r : results) out << "--slot-token " << r.Slot << '=' << r.Token << '\n';
  } else {
    printTableRow(out, "SLOT", "USERNAME", "CREATED", "TOKEN");
    out << std::string(90, '-') << '\n';
    for (const result& r : results) printTableRow(out, r.Slot, r.Username, r.Created ? "yes" : "no", r.Token);
  }
  out.flush();
}

// Steps 2 to 5 for one slot: the account exists, has a fresh password and a new token. The password lives
// only here.
Result<result> provisionAccount(const forgejoAdminClient& client, const ForgejoProvisionOptions& opts,
                                const std::string& slot) {
  // By the pattern in the help text, agent claude, operator tbq and slot korva-slot-1 give
  // claude-tbq-1; with no operator the name is korva-slot-1-bot.
  std::string username = slotUsername(opts.agent, opts.operatorPrefix, slot);
  std::string quoted = goQuote(username);
  auto exists = client.userExists(username);
  if (!exists) return fail(wrapf(exists.error(), "checking user {}", quoted));
  // Stays false for an account that was already there; otherwise createUser's answer decides what
  // the CREATED column shows.
  bool created = false;
  if (!*exists) {
    auto made = client.createUser(username, username + "@" + opts.emailDomain);
    if (!made) return fail(wrapf(made.error(), "creating user {}", quoted));
    created = *made;
  }
  // The password is replaced for existing accounts too, because generateToken is called with the
  // user's name and password. It therefore has to be set before the token is requested.
  auto password = randomPassword();
  if (!password) return fail(wrapf(password.error(), "setting password for {}", quoted));
  if (auto status = client.setPassword(username, *password); !status)
    return fail(wrapf(status.error(), "setting password for {}", quoted));
  auto token = client.generateToken(username, *password);
  if (!token) return fail(wrapf(token.error(), "generating token for {}", quoted));
  return result{slot, username, *token, created};
}

// Stops at the first repository that fails; grants made before it are not undone. An empty list
// succeeds without a request.
Status grantRepositories(const forgejoAdminClient& client, const std::vector<repoGrant>& grants,
                         const std::string& username) {
  for (const repoGrant& grant : grants)
    if (auto status = client.addCollaborator(grant.owner, grant.name, username); !status)
      return fail(
          wrapf(status.error(), "granting {} access to {}/{}", goQuote(username), grant.owner, grant.name));
  return {};
}

}  // namespace

// Key order is part of the output: ordered_json keeps fields in the order they are added.
nlohmann::ordered_json toJson(const result& in) {
  return json::Object()
      .field("Slot", in.Slot)
      .field("Username", in.Username)
      .field("Token", in.Token)
      .field("Created", in.Created)
      .build();
}

Status runForgejoProvision(const ForgejoProvisionOptions& opts, Io& io) {
  if (opts.slots.empty()) return failf("at least one --slot is required");
  if (auto status = checkAccountNames(opts.slots, opts.agent, opts.operatorPrefix); !status) return status;
  std::string adminToken = opts.adminToken;
  // An explicit --admin-token wins, and the lookup is skipped entirely.
  if (adminToken.empty()) {
    auto resolved = resolveToken(io.env, opts.host, &io.err);
    if (!resolved)
      return failf("no Forgejo token: {} (set --admin-token or FORGEJO_TOKEN, or configure tea)",
                   resolved.error().message());
    adminToken = *resolved;
  }
  forgejoAdminClient client(io.env, io.clock, opts.host, adminToken);
  // Parsed before the loop so that a malformed --repo ends the run while no password has been
  // changed.
  auto grants = repoGrants(opts.repos);
  if (!grants) return fail(grants.error());

  // Each new token is printed, and saved with --save, also when a later step fails: a token neither shown
  // nor stored is lost, and the account's password has been replaced already.
  std::vector<result> results;
  // Slots whose token could not be stored. They do not stop the loop but turn an otherwise
  // successful run into a failure.
  std::vector<std::string> unsaved;
  // The lambda is called on the spot: its early returns leave only the loop, so the printing below
  // still runs.
  auto provisioned = [&]() -> Status {
    for (const std::string& slot : opts.slots) {
      auto account = provisionAccount(client, opts, slot);
      if (!account) return fail(account.error());
      results.push_back(*account);
      if (opts.save)
        if (auto saved = saveSlotCredentials(io.env, slot, account->Token, account->Username, "", "");
            !saved) {
          io.err << "warning: could not save credentials for " << slot << ": " << saved.error().message()
                 << '\n';
          unsaved.push_back(slot);
        }
      // Runs after the save, so a refused grant cannot keep the token out of the credentials file.
      if (auto granted = grantRepositories(client, *grants, account->Username); !granted) return granted;
    }
    return {};
  }();
  if (!results.empty()) printResults(results, opts.format, io.out);
  // An error from the loop takes precedence over failed saves. If slot 1 cannot be saved and slot
  // 2 is refused a grant, both tokens are printed and the grant error is returned; slot 1 has only
  // its warning.
  if (!provisioned) return provisioned;
  if (!unsaved.empty()) return failf("could not save credentials for {}", fmt::join(unsaved, ", "));
  return {};
}

void registerForgejoProvisionCommands(cli::Command& root) {
  auto& cmd = forgejoGroup(root).addCommand(
      "provision", "Declaratively provision per-slot Forgejo accounts and API tokens");
  cmd.longDescription = kProvisionLong;
  cmd.args = cli::ArgRule::any();
  // Shared with the action, which keeps the flag targets alive until the command runs.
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
  // The default is read while registering, so the deployment settings must be installed before
  // this function is called.
  flags.addString("email-domain", &opts->emailDomain, deploymentSettings().emailDomain,
                  "Domain for bot account email addresses");
  flags.addString("format", &opts->format, "table", "Output format: table, shell, json");
  flags.addBool("save", &opts->save, false, "Save tokens to ~/.config/korva/credentials.json");
  cmd.action = [opts](const std::vector<std::string>&, Io& io) { return runForgejoProvision(*opts, io); };
}

}  // namespace korva::forgejo
