/*
 * Resolves each deployment setting from its environment variable or its built-in default and holds
 * the result for the process. One table ties variable, default and struct member together, and
 * both the listing and the resolved struct are derived from it. The process-wide copy starts from
 * the defaults and is overwritten when the resolved settings are installed.
 */
#include "core/settings.h"

#include "build_config.h"
#include "build_version.h"

namespace korva {
namespace {

struct SettingField {
  std::string_view variable;
  const char* built;
  // Pointer to the member the value goes to, which lets one loop fill the whole struct.
  std::string DeploymentSettings::*field;
};

// A new setting needs a row here as well as its struct member; a member without a row stays empty.
constexpr SettingField kFields[] = {
    {"KORVA_FORGEJO_HOST", buildConfig::forgejoHost, &DeploymentSettings::forgejoHost},
    {"KORVA_RELAY_URL", buildConfig::relayUrl, &DeploymentSettings::relayUrl},
    {"KORVA_MATRIX_HOMESERVER_URL", buildConfig::matrixHomeserverUrl,
     &DeploymentSettings::matrixHomeserverUrl},
    {"KORVA_MATRIX_SERVER_NAME", buildConfig::matrixServerName, &DeploymentSettings::matrixServerName},
    {"KORVA_SOURCEBOT_HOST", buildConfig::sourcebotHost, &DeploymentSettings::sourcebotHost},
    {"KORVA_LOKI_URL", buildConfig::lokiUrl, &DeploymentSettings::lokiUrl},
    {"KORVA_TYPESENSE_HOST", buildConfig::typesenseHost, &DeploymentSettings::typesenseHost},
    {"KORVA_BASE_DOMAIN", buildConfig::baseDomain, &DeploymentSettings::baseDomain},
    {"KORVA_EMAIL_DOMAIN", buildConfig::emailDomain, &DeploymentSettings::emailDomain},
    {"KORVA_CLUSTER_API_SERVER", buildConfig::clusterApiServer, &DeploymentSettings::clusterApiServer},
};

DeploymentSettings& installed() {
  // Allocated and not deleted, so code that runs during process exit can still read it.
  static DeploymentSettings& settings = *new DeploymentSettings(resolveDeploymentSettings(MapEnvironment{}));
  return settings;
}

}  // namespace

std::vector<EffectiveSetting> effectiveSettings(const Environment& env) {
  std::vector<EffectiveSetting> settings;
  for (const SettingField& field : kFields) {
    std::string value = env.get(field.variable);
    if (value.empty())
      settings.push_back({field.variable, field.built, "built in"});
    else
      settings.push_back({field.variable, std::move(value), "environment"});
  }
  return settings;
}

DeploymentSettings resolveDeploymentSettings(const Environment& env) {
  DeploymentSettings settings;
  const auto effective = effectiveSettings(env);
  // Pairs by index: effectiveSettings returns one entry per row of kFields in the same order, and
  // must keep doing so.
  for (std::size_t i = 0; i < effective.size(); ++i) settings.*kFields[i].field = effective[i].value;
  return settings;
}

const DeploymentSettings& deploymentSettings() { return installed(); }
// Assigns into the existing object, so references handed out earlier see the new values. Nothing
// locks it, hence it must run before other threads read settings.
void installDeploymentSettings(DeploymentSettings settings) { installed() = std::move(settings); }

std::string_view programVersion() { return buildVersion::version; }
std::string_view programCommit() { return buildVersion::commit; }

}  // namespace korva
