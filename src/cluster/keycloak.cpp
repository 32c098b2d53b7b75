#include "cluster/keycloak.h"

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

}  // namespace

void registerKeycloakCommands(cli::Command& root) {
  auto& group = root.addCommand("keycloak", "Keycloak administration utilities");

  auto& addUser = group.addCommand(
      "add-user", "Pre-register a Google account in Keycloak so it can log in via Google SSO");
  addUser.longDescription = kAddUserLong;
  addUser.args = cli::ArgRule::any();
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
  addUser.action = cli::notImplemented(opts);
}

}  // namespace korva::cluster
