#include "cluster/secret.h"

#include <memory>
#include <string>
#include <vector>

#include "cli/command.h"

namespace korva::cluster {

namespace {

constexpr const char* kGenerateLong =
    R"(Generate a Kubernetes Secret with cryptographically random values (32 bytes,
base64url) in an experimental namespace.

The namespace must begin with "experimental-": that is the convention for secrets
that do not flow through SOPS and git. The Secret is applied with kubectl apply,
an idempotent create-or-update.

Example:
  korva secret generate experimental-myapp/db-creds --key username --key password)";

constexpr const char* kGrantLong = R"(Create or update a Kubernetes Secret with operator-provided values in an
experimental namespace.

The namespace must begin with "experimental-". Values are read interactively from
stdin, one line per key, so they never appear in shell history.

Example:
  korva secret grant experimental-myapp/api-creds --key api-token)";

}  // namespace

void registerSecretCommands(cli::Command& root) {
  auto& group = root.addCommand("secret", "Manage secrets in experimental namespaces (no SOPS required)");

  auto& generate = group.addCommand("generate <namespace>/<name>",
                                    "Generate a k8s Secret with random values in an experimental namespace");
  generate.longDescription = kGenerateLong;
  generate.args = cli::ArgRule::exactly(1);
  auto generateOpts = std::make_shared<SecretGenerateOptions>();
  generate.flags().addStringArray("key", &generateOpts->keys, "key name to generate (repeatable, required)");
  generate.markRequired("key");
  generate.action = cli::notImplemented(generateOpts);

  auto& grant = group.addCommand("grant <namespace>/<name>",
                                 "Set secret key values from interactive input in an experimental namespace");
  grant.longDescription = kGrantLong;
  grant.args = cli::ArgRule::exactly(1);
  auto grantOpts = std::make_shared<SecretGrantOptions>();
  grant.flags().addStringArray("key", &grantOpts->keys, "key name to set (repeatable, required)");
  grant.markRequired("key");
  grant.action = cli::notImplemented(grantOpts);
}

}  // namespace korva::cluster
