/*
 * Checks how the environment is laid over the built-in deployment values, both in the list that
 * names each value's source and in the resolved struct.
 */
#include "core/settings.h"

#include <gtest/gtest.h>

#include "build_config.h"

namespace korva {
namespace {

TEST(Settings, TheEnvironmentReplacesABuiltValueAndSaysSo) {
  const MapEnvironment env{{"KORVA_FORGEJO_HOST", "git.example.org"}, {"KORVA_RELAY_URL", ""}};
  const auto settings = effectiveSettings(env);
  // The entries below are read by position, so the order of the list is part of what is tested,
  // and a new setting changes this count.
  ASSERT_EQ(settings.size(), 10u);
  EXPECT_EQ(settings[0].variable, "KORVA_FORGEJO_HOST");
  EXPECT_EQ(settings[0].value, "git.example.org");
  EXPECT_EQ(settings[0].source, "environment");
  // Set but empty counts as unset.
  EXPECT_EQ(settings[1].variable, "KORVA_RELAY_URL");
  EXPECT_EQ(settings[1].value, buildConfig::relayUrl);
  EXPECT_EQ(settings[1].source, "built in");

  const DeploymentSettings resolved = resolveDeploymentSettings(env);
  EXPECT_EQ(resolved.forgejoHost, "git.example.org");
  EXPECT_EQ(resolved.relayUrl, buildConfig::relayUrl);
  EXPECT_EQ(resolved.clusterApiServer, buildConfig::clusterApiServer);
}

}  // namespace
}  // namespace korva
