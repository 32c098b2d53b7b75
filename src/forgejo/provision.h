// `forgejo provision`: per-slot Forgejo accounts and API tokens.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/json.h"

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

// One provisioned slot, as printed.
struct result {
  std::string Slot;
  std::string Username;
  std::string Token;
  bool Created = false;
};
nlohmann::ordered_json toJson(const result& in);

// For every --slot in order: makes sure its user exists, gives it a fresh random password, makes a new
// API token as that user, grants write access to every --repo, optionally saves the token and user name
// to the credentials file, then prints all results as a table, `--slot-token` words or JSON.
Status runForgejoProvision(const ForgejoProvisionOptions& opts, Io& io);

// Attaches the `forgejo` group to the root and `provision` to it.
void registerForgejoProvisionCommands(cli::Command& root);

}  // namespace korva::forgejo
