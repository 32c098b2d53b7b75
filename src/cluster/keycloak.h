// Keycloak administration: pre-registering Google accounts for single sign-on.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"
#include "cluster/kubectl_runner.h"

namespace korva::cli {
class Command;
}

namespace korva::cluster {

struct AddUserOptions {
  std::string email;
  std::string firstName;
  std::string lastName;
  std::string realm = "kube";
  std::string namespaceName = "authentication";
  std::string workload = "statefulset/keycloak";
};

// text as one single-quoted shell word: '' for the empty text, each ' written as '\''.
std::string shellQuote(std::string_view text);

// The script run in the Keycloak pod: log in with the pod's own admin password, then create the user.
std::string addUserScript(const AddUserOptions& opts);

// `keycloak add-user`: runs the script with kubectl exec and prints the user's realm.
Status runAddUser(const AddUserOptions& opts, Io& io, const KubectlRunner& kubectl);

void registerKeycloakCommands(cli::Command& root);

}  // namespace korva::cluster
