// The pieces of `secret generate` and `secret grant`: the namespaced name and its rule, random values,
// the Secret manifest handed to kubectl and the jsonnet snippet printed for developers.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace korva::cluster {

struct NamespacedName {
  std::string namespaceName;
  std::string name;
};

// Key name → value; a key given twice holds its last value.
using SecretValues = std::map<std::string, std::string>;

// "namespace/name", split at the first "/"; both parts non-empty.
Result<NamespacedName> parseNamespacedName(std::string_view text);

// The namespace must begin with "experimental-" and go on after it.
Status checkExperimentalNamespace(std::string_view namespaceName);

// parseNamespacedName, then checkExperimentalNamespace.
Result<NamespacedName> parseExperimentalName(std::string_view text);

// 32 bytes from the system's secure random source per key, URL-safe base64 without padding.
Result<SecretValues> generateSecretValues(const std::vector<std::string>& keys);

// The 32 bytes as 43 characters of the URL-safe base64 alphabet, without padding.
std::string base64UrlNoPadding(std::string_view bytes);

// The Secret's YAML manifest. Every name, key and value is written as a JSON string, which YAML reads
// back as the same text, so no input can add or change a field.
std::string buildSecretManifest(std::string_view namespaceName, std::string_view name,
                                const SecretValues& values);

// The env entries a developer pastes into a jsonnet container, one per key in the given order, without
// a newline after the closing "],".
std::string jsonnetEnvSnippet(std::string_view secretName, const std::vector<std::string>& keys);

}  // namespace korva::cluster
