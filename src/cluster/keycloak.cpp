/*
 * Builds a bash script from the command's flags and runs it through kubectl exec, so the admin
 * login and the user creation both happen inside the Keycloak pod. runAddUser checks the email,
 * addUserScript assembles the two kcadm.sh calls, with shellQuote around the flag values placed in
 * them, and a KubectlRunner executes the result. The namespace and workload stay out of the script
 * and travel as kubectl arguments of their own.
 */
#include "cluster/keycloak.h"

#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include "cli/command.h"

namespace korva::cluster {

namespace {

constexpr const char* kAddUserLong =
    R"(Create a Keycloak user with the given email address so they can log in via Google SSO.

The user is created with emailVerified=true and no password: it authenticates only
through Google. The command runs kcadm.sh inside the Keycloak pod via kubectl exec,
so no local credentials or port-forwarding are needed.

Examples:
  korva keycloak add-user --email jane.doe@gmail.com
  korva keycloak add-user --email jane.doe@gmail.com --first-name Jane --last-name Doe)";

constexpr const char* kKcadm = "/opt/bitnami/keycloak/bin/kcadm.sh";

}  // namespace

std::string shellQuote(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      // A single-quoted word cannot contain a quote, so it is closed, an escaped quote added and
      // the quoting reopened: O'Brien becomes 'O'\''Brien'.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

std::string addUserScript(const AddUserOptions& opts) {
  // The password variable is left unexpanded here; bash in the pod fills it in from the pod's
  // environment. The login is kept in /tmp/kcadm.config, which the create call reads.
  const std::string login = fmt::format(
      "{} config credentials --config /tmp/kcadm.config --server http://localhost:8080 --realm master "
      "--user keycloak --password \"$KEYCLOAK_ADMIN_PASSWORD\"",
      kKcadm);
  const std::string create = fmt::format(
      "{} create users --config /tmp/kcadm.config -r {} -s email={} -s username={} -s enabled=true "
      "-s emailVerified=true -s firstName={} -s lastName={}",
      kKcadm, shellQuote(opts.realm), shellQuote(opts.email), shellQuote(opts.email),
      shellQuote(opts.firstName), shellQuote(opts.lastName));
  // With && a failed login stops the script before the create call and becomes its exit status.
  return login + " && " + create;
}

Status runAddUser(const AddUserOptions& opts, Io& io, const KubectlRunner& kubectl) {
  if (opts.email.empty()) return failf("--email is required");
  auto ran = kubectl(std::nullopt, {"-n", opts.namespaceName, "exec", opts.workload, "--", "bash", "-c",
                                    addUserScript(opts)});
  if (!ran) return fail(wrap(ran.error(), "kubectl exec failed"));
  io.out << fmt::format("user {} created in realm {}\n", opts.email, opts.realm);
  return {};
}

void registerKeycloakCommands(cli::Command& root) {
  auto& group = root.addCommand("keycloak", "Keycloak administration utilities");

  auto& addUser = group.addCommand(
      "add-user", "Pre-register a Google account in Keycloak so it can log in via Google SSO");
  addUser.longDescription = kAddUserLong;
  addUser.args = cli::ArgRule::any();
  // The flags write through raw pointers into this object, and the action's copy of the shared
  // pointer keeps it alive after this function returns.
  auto opts = std::make_shared<AddUserOptions>();
  auto& flags = addUser.flags();
  flags.addString("email", &opts->email, opts->email, "Google account email address (required)");
  flags.addString("first-name", &opts->firstName, opts->firstName, "First name (optional)");
  flags.addString("last-name", &opts->lastName, opts->lastName, "Last name (optional)");
  flags.addString("realm", &opts->realm, opts->realm, "Keycloak realm to add the user to");
  flags.addString("namespace", &opts->namespaceName, opts->namespaceName,
                  "Kubernetes namespace of the Keycloak pod");
  flags.addString("workload", &opts->workload, opts->workload,
                  "Workload to exec into (e.g. statefulset/keycloak, pod/keycloak-0)");
  addUser.action = [opts](const std::vector<std::string>&, Io& io) {
    return runAddUser(*opts, io, defaultKubectlRunner);
  };
}

}  // namespace korva::cluster
