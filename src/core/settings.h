// The deployment settings: the addresses of the cluster's services. Each has a default fixed when the
// program is built and may be replaced at run time by the environment variable of the same name
// (KORVA_FORGEJO_HOST, KORVA_RELAY_URL, ...), so that one package serves any cluster.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/environment.h"

namespace korva {

struct DeploymentSettings {
  std::string forgejoHost;
  std::string relayUrl;
  std::string matrixHomeserverUrl;
  std::string matrixServerName;
  std::string sourcebotHost;
  std::string lokiUrl;
  std::string typesenseHost;
  std::string baseDomain;
  std::string emailDomain;
  std::string clusterApiServer;
};

// One setting as `korva version` shows it.
struct EffectiveSetting {
  std::string_view variable;  // "KORVA_FORGEJO_HOST"
  std::string value;
  std::string_view source;  // "environment" or "built in"
};

// The built defaults with the environment's overrides; an empty variable counts as unset.
std::vector<EffectiveSetting> effectiveSettings(const Environment& env);
DeploymentSettings resolveDeploymentSettings(const Environment& env);

// The settings in force in this process: the built defaults until the program entry installs the
// resolved ones, before any command is registered.
const DeploymentSettings& deploymentSettings();
void installDeploymentSettings(DeploymentSettings settings);

// The program's version and the commit it was built from ("unknown" outside a git checkout).
std::string_view programVersion();
std::string_view programCommit();

}  // namespace korva
