#include "cluster/secret_manifest.h"

#include <fmt/format.h>
#include <sys/random.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/base64.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/system_error.h"

namespace korva::cluster {

namespace {

constexpr std::size_t kRandomBytes = 32;

// Fills the buffer from the kernel's secure random source.
Status readSecureRandom(unsigned char* buffer, std::size_t size) {
  std::size_t filled = 0;
  while (filled < size) {
    const ssize_t n = ::getrandom(buffer + filled, size - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failf("getrandom: {}", errnoText(errno));
    }
    filled += static_cast<std::size_t>(n);
  }
  return {};
}

std::string jsonString(std::string_view text) { return json::encode(nlohmann::json(std::string(text))); }

// The environment variable for a key: "-" and "." become "_", then upper case.
std::string envVarName(std::string_view key) {
  std::string name(key);
  for (char& c : name) {
    if (c == '-' || c == '.') c = '_';
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return name;
}

}  // namespace

Result<NamespacedName> parseNamespacedName(std::string_view text) {
  auto parts = cut(text, "/");
  if (!parts || parts->first.empty() || parts->second.empty())
    return failf("expected namespace/name, got {}", goQuote(text));
  return NamespacedName{std::string(parts->first), std::string(parts->second)};
}

Status checkExperimentalNamespace(std::string_view namespaceName) {
  constexpr std::string_view kPrefix = "experimental-";
  if (namespaceName.size() <= kPrefix.size() || !namespaceName.starts_with(kPrefix))
    return failf(
        "namespace {} does not begin with \"experimental-\"; this command is restricted to experimental "
        "namespaces (see CLAUDE.md)",
        goQuote(namespaceName));
  return {};
}

Result<NamespacedName> parseExperimentalName(std::string_view text) {
  auto parsed = parseNamespacedName(text);
  if (!parsed) return parsed;
  if (auto ok = checkExperimentalNamespace(parsed->namespaceName); !ok) return fail(ok.error());
  return parsed;
}

std::string base64UrlNoPadding(std::string_view bytes) { return base64Encode(bytes, Base64::urlNoPadding); }

Result<SecretValues> generateSecretValues(const std::vector<std::string>& keys) {
  SecretValues values;
  for (const auto& key : keys) {
    unsigned char buffer[kRandomBytes];
    if (auto ok = readSecureRandom(buffer, sizeof buffer); !ok)
      return fail(wrapf(ok.error(), "generating random value for {}", goQuote(key)));
    values[key] = base64UrlNoPadding({reinterpret_cast<const char*>(buffer), sizeof buffer});
    ::explicit_bzero(buffer, sizeof buffer);
  }
  return values;
}

std::string buildSecretManifest(std::string_view namespaceName, std::string_view name,
                                const SecretValues& values) {
  std::string manifest = "apiVersion: v1\nkind: Secret\nmetadata:\n";
  manifest += "  name: " + jsonString(name) + "\n";
  manifest += "  namespace: " + jsonString(namespaceName) + "\n";
  manifest += "type: Opaque\nstringData:\n";
  for (const auto& [key, value] : values)
    manifest += "  " + jsonString(key) + ": " + jsonString(value) + "\n";
  return manifest;
}

std::string jsonnetEnvSnippet(std::string_view secretName, const std::vector<std::string>& keys) {
  std::string snippet = "// In your container spec:\nenv+: [\n";
  for (const auto& key : keys)
    snippet += fmt::format("  {{ name: {}, valueFrom: {{ secretKeyRef: {{ name: {}, key: {} }} }} }},\n",
                           goQuote(envVarName(key)), goQuote(secretName), goQuote(key));
  snippet += "],";
  return snippet;
}

}  // namespace korva::cluster
