// `matrix provision`: per-slot Matrix accounts and access tokens, made through MAS.
#pragma once

#include <string>
#include <vector>

#include "build_config.h"

namespace korva::cli {
class Command;
}

namespace korva::matrix {

struct ProvisionOptions {
  std::string kubeNamespace = "matrix";
  std::string homeserver = buildConfig::matrixServerName;
  std::vector<std::string> slots;
  std::string agent = "claude";
  std::string operatorName;
  bool dispatcher = false;
  std::string format = "table";
  bool save = false;
};

// Attaches `provision` to the `matrix` group.
void registerMatrixProvisionCommands(cli::Command& root);

}  // namespace korva::matrix
