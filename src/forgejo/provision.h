// `forgejo provision`: per-slot Forgejo accounts and API tokens.
#pragma once

#include <string>
#include <vector>

namespace korva::cli {
class Command;
}

namespace korva::forgejo {

struct ForgejoProvisionOptions {
  std::string host;
  std::string adminToken;
  std::vector<std::string> slots;
  std::string agent;
  std::string operatorPrefix;
  std::vector<std::string> repos;
  std::string emailDomain;
  std::string format;
  bool save = false;
};

// Attaches the `forgejo` group to the root and `provision` to it.
void registerForgejoProvisionCommands(cli::Command& root);

}  // namespace korva::forgejo
