// Kubernetes Secrets in experimental namespaces, applied with kubectl outside the SOPS flow.
#pragma once

#include <string>
#include <vector>

namespace korva::cli {
class Command;
}

namespace korva::cluster {

struct SecretGenerateOptions {
  std::vector<std::string> keys;
};

struct SecretGrantOptions {
  std::vector<std::string> keys;
};

void registerSecretCommands(cli::Command& root);

}  // namespace korva::cluster
