/*
 * Turns a "namespace/name" argument and a list of keys into the text that kubectl applies and the
 * snippet that developers paste. Names pass a split and a prefix check, random bytes become
 * URL-safe text, and every string that enters the manifest goes through one quoting function.
 * Nothing here contacts the cluster, and no state is kept between calls.
 */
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
    // The call may deliver fewer bytes than asked for, so the loop continues behind those already
    // filled. With flags 0 it waits until the kernel's source is initialised, and a signal that
    // interrupts the wait only leads to another try.
    const ssize_t n = ::getrandom(buffer + filled, size - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failf("getrandom: {}", errnoText(errno));
    }
    filled += static_cast<std::size_t>(n);
  }
  return {};
}

// A JSON string is a YAML double-quoted scalar, except that YAML does not allow DEL, the C1 controls and
// U+FFFE/U+FFFF raw (readers refuse them) and reads a raw NEL (U+0085) as a line break. Those are escaped;
// the encoder's output is valid UTF-8, so their byte sequences cannot occur inside another character.
std::string yamlString(std::string_view text) {
  const std::string encoded = json::encode(nlohmann::json(std::string(text)));
  std::string out;
  out.reserve(encoded.size());
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    const auto byte = static_cast<unsigned char>(encoded[i]);
    // Looks ahead without running past the end: it gives 0 there, which matches none of the ranges
    // below, so a sequence cut short is copied as it is.
    const auto next = [&](std::size_t k) {
      return i + k < encoded.size() ? static_cast<unsigned char>(encoded[i + k]) : 0;
    };
    if (byte == 0x7f) {
      out += "\\u007f";
    } else if (byte == 0xc2 && next(1) >= 0x80 && next(1) <= 0x9f) {
      out += fmt::format("\\u{:04x}", next(1));
      i += 1;
    } else if (byte == 0xef && next(1) == 0xbf && (next(2) == 0xbe || next(2) == 0xbf)) {
      // U+FFFE is ef bf be and U+FFFF is ef bf bf, so the third byte decides, and two more bytes
      // are skipped.
      out += next(2) == 0xbe ? "\\ufffe" : "\\uffff";
      i += 2;
    } else {
      out += encoded[i];
    }
  }
  return out;
}

// The environment variable for a key: "-" and "." become "_", then upper case.
std::string envVarName(std::string_view key) {
  std::string name(key);
  for (char& c : name) {
    if (c == '-' || c == '.') c = '_';
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // a plain char may hold. As an example, "api-token" becomes "API_TOKEN".
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return name;
}

}  // namespace

// "a/b/c" gives the namespace "a" and the name "b/c"; "a", "/b" and "a/" are errors. The
// characters themselves are not checked.
Result<NamespacedName> parseNamespacedName(std::string_view text) {
  auto parts = cut(text, "/");
  if (!parts || parts->first.empty() || parts->second.empty())
    return failf("expected namespace/name, got {}", goQuote(text));
  return NamespacedName{std::string(parts->first), std::string(parts->second)};
}

Status checkExperimentalNamespace(std::string_view namespaceName) {
  constexpr std::string_view kPrefix = "experimental-";
  // The length test refuses the bare prefix: "experimental-" fails, "experimental-a" passes.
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

// For 32 bytes, ten groups of three give 40 characters and the last two bytes give 3, 43 in all,
// with the one "=" of padding left off.
std::string base64UrlNoPadding(std::string_view bytes) { return base64Encode(bytes, Base64::urlNoPadding); }

Result<SecretValues> generateSecretValues(const std::vector<std::string>& keys) {
  SecretValues values;
  for (const auto& key : keys) {
    unsigned char buffer[kRandomBytes];
    if (auto ok = readSecureRandom(buffer, sizeof buffer); !ok)
      return fail(wrapf(ok.error(), "generating random value for {}", goQuote(key)));
    // The length is passed explicitly because random bytes may contain zeros, at which a view made
    // from the pointer alone would stop.
    values[key] = base64UrlNoPadding({reinterpret_cast<const char*>(buffer), sizeof buffer});
    ::explicit_bzero(buffer, sizeof buffer);
  }
  return values;
}

// Values go under stringData, which takes plain text, so they are not base64-encoded as the data
// field would require. The map is sorted, so equal input gives equal text whatever the order of
// the keys.
std::string buildSecretManifest(std::string_view namespaceName, std::string_view name,
                                const SecretValues& values) {
  std::string manifest = "apiVersion: v1\nkind: Secret\nmetadata:\n";
  manifest += "  name: " + yamlString(name) + "\n";
  manifest += "  namespace: " + yamlString(namespaceName) + "\n";
  manifest += "type: Opaque\nstringData:\n";
  for (const auto& [key, value] : values)
    manifest += "  " + yamlString(key) + ": " + yamlString(value) + "\n";
  return manifest;
}

std::string jsonnetEnvSnippet(std::string_view secretName, const std::vector<std::string>& keys) {
  std::string snippet = "// In your container spec:\nenv+: [\n";
  // The doubled braces are fmt's escape for single ones. The variable's name is converted, but the
  // key is written as given, because secretKeyRef must name it exactly.
  for (const auto& key : keys)
    snippet += fmt::format("  {{ name: {}, valueFrom: {{ secretKeyRef: {{ name: {}, key: {} }} }} }},\n",
                           goQuote(envVarName(key)), goQuote(secretName), goQuote(key));
  snippet += "],";
  return snippet;
}

}  // namespace korva::cluster
