// The one place that includes OpenSSL's digest headers for the relay. libcrypto is loaded when first
// needed, as libssl is for a TLS server, so that commands that never sign pay nothing at start.
#include "relay/webhook_signature.h"

#include <dlfcn.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cctype>

#include "core/event_token.h"

namespace korva::relay {
namespace {

// Computes hex SHA-256 and HMAC-SHA256 values through libcrypto functions looked up at run time,
// and checks a webhook's signature header against the body. The digest functions get their
// pointers from crypto(), which loads the library on the first call and keeps that answer, a
// failure included, for the rest of the process. A digest that cannot be made comes back as an
// empty string, which hasValidSignature turns into a refusal.
struct Crypto {
  decltype(&::HMAC) HMAC = nullptr;
  decltype(&::EVP_sha256) EVP_sha256 = nullptr;
  decltype(&::EVP_Digest) EVP_Digest = nullptr;
};

// The loaded library, or null when it cannot be loaded.
const Crypto* crypto() {
  // The initialiser runs once even when several threads arrive together. The handle is not closed,
  // so the pointers in the table stay valid.
  static const Crypto* loaded = []() -> const Crypto* {
    void* library = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
    if (!library) return nullptr;
    static Crypto table;
    table.HMAC = reinterpret_cast<decltype(&::HMAC)>(dlsym(library, "HMAC"));
    table.EVP_sha256 = reinterpret_cast<decltype(&::EVP_sha256)>(dlsym(library, "EVP_sha256"));
    table.EVP_Digest = reinterpret_cast<decltype(&::EVP_Digest)>(dlsym(library, "EVP_Digest"));
    return table.HMAC && table.EVP_sha256 && table.EVP_Digest ? &table : nullptr;
  }();
  return loaded;
}

std::string toHex(const unsigned char* bytes, unsigned int length) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: the byte 0xa7 gives 'a', then '7'.
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0xf];
  }
  return out;
}

}  // namespace

Status loadDigests() {
  if (!crypto()) return failf("cannot load libcrypto.so.3 for signatures");
  return {};
}

std::string hmacSha256Hex(std::string_view secret, std::string_view body) {
  const Crypto* lib = crypto();
  if (!lib) return "";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!lib->HMAC(lib->EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
                 reinterpret_cast<const unsigned char*>(body.data()), body.size(), digest, &length))
    return "";
  return toHex(digest, length);
}

std::string sha256Hex(std::string_view bytes) {
  const Crypto* lib = crypto();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!lib || !lib->EVP_Digest(bytes.data(), bytes.size(), digest, &length, lib->EVP_sha256(), nullptr))
    return "";
  return toHex(digest, length);
}

bool hasValidSignature(const HttpHeaders& headers, std::string_view body, std::string_view secret) {
  auto given = headers.find("X-Forgejo-Signature");
  if (!given) given = headers.find("X-Gitea-Signature");
  if (!given) return false;
  std::string normalised(*given);
  // toHex writes lower-case digits, so upper-case hex in the header has to be lowered to match.
  for (char& c : normalised) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string expected = hmacSha256Hex(secret, body);
  // An empty digest is refused before the comparison, since an empty header value would equal it.
  return !expected.empty() && constantTimeEquals(normalised, expected);
}

}  // namespace korva::relay
