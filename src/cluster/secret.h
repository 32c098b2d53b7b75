// Kubernetes Secrets in experimental namespaces, applied with kubectl outside the SOPS flow.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "cluster/kubectl_runner.h"
#include "cluster/secret_input.h"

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

// `secret generate <namespace>/<name>`: fresh random values for the keys, applied with kubectl; prints
// the jsonnet snippet, never the values.
Status runSecretGenerate(const SecretGenerateOptions& opts, const std::vector<std::string>& args, Io& io,
                         const KubectlRunner& kubectl);

// `secret grant <namespace>/<name>`: asks on standard error for each key's value, reads it as one line
// of `input`, and applies the Secret with kubectl. Input that ends before a key's value begins is an
// error: no Secret is applied with values that were never given.
Status runSecretGrant(const SecretGrantOptions& opts, const std::vector<std::string>& args,
                      ValueSource& input, Io& io, const KubectlRunner& kubectl);

void registerSecretCommands(cli::Command& root);

}  // namespace korva::cluster
