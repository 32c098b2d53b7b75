/*
 * Fills buffers from getrandom and turns random bytes into text by rejection sampling: randomText
 * pulls 64-byte blocks from its source, drops the bytes that would skew the result and maps the
 * others onto the alphabet by remainder.
 */
#include "base/secure_random.h"

#include <sys/random.h>

#include <array>
#include <cerrno>

#include "base/system_error.h"

namespace korva {

Status fillSecureRandom(std::span<unsigned char> out) {
  size_t filled = 0;
  while (filled < out.size()) {
    // getrandom may return fewer bytes than asked for, so each round continues behind what is
    // already filled.
    ssize_t n = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failf("reading random bytes: {}", errnoText(errno));
    }
    filled += static_cast<size_t>(n);
  }
  return {};
}

Result<std::string> randomText(size_t length, std::string_view alphabet, const RandomByteSource& source) {
  if (alphabet.empty() || alphabet.size() > 256) return failf("random text needs 1 to 256 characters");
  // Bytes at or above the limit would make the first (256 mod size) characters more likely.
  const unsigned limit = 256 - 256 % alphabet.size();
  std::string text;
  text.reserve(length);
  std::array<unsigned char, 64> buffer;
  while (text.size() < length) {
    if (auto status = source(buffer); !status) return fail(status.error());
    for (unsigned char byte : buffer) {
      // With 62 characters the limit is 256 - 8 = 248: bytes 248 to 255 are dropped and each
      // character keeps exactly four byte values.
      if (byte >= limit) continue;
      text.push_back(alphabet[byte % alphabet.size()]);
      if (text.size() == length) break;
    }
  }
  return text;
}

}  // namespace korva
