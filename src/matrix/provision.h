// `matrix provision`: per-slot Matrix accounts and access tokens, made through MAS.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/json.h"
#include "core/settings.h"

namespace korva::cli {
class Command;
}

namespace korva::matrix {

struct ProvisionOptions {
  std::string kubeNamespace = "matrix";
  std::string homeserver = deploymentSettings().matrixServerName;
  std::vector<std::string> slots;
  std::string agent = "claude";
  std::string operatorName;
  bool dispatcher = false;
  std::string format = "table";
  bool save = false;
};

// One provisioned account, as printed.
struct result {
  std::string Slot;  // the slot name, or "korva-dispatcher"
  std::string Username;
  std::string MXID;
  std::string Token;
  bool Created = false;
};
nlohmann::ordered_json toJson(const result& in);

// The user name and display name of a slot's account, and of the dispatcher's account.
struct accountName {
  std::string username;
  std::string displayName;
};
accountName slotAccountName(const std::string& agent, const std::string& operatorName,
                            const std::string& slot);
accountName dispatcherAccountName(const std::string& agent, const std::string& operatorName);

// Registers every --slot's account (and with --dispatcher the dispatcher's) through mas-cli, issues a new
// token for each, optionally saves them to the credentials file, then prints a table or JSON.
Status runMatrixProvision(const ProvisionOptions& opts, Io& io);

// Attaches `provision` to the `matrix` group.
void registerMatrixProvisionCommands(cli::Command& root);

}  // namespace korva::matrix
