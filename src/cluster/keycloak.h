// Keycloak administration: pre-registering Google accounts for single sign-on.
#pragma once

#include <string>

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

void registerKeycloakCommands(cli::Command& root);

}  // namespace korva::cluster
