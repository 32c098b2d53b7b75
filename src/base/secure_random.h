// Unpredictable bytes from the operating system (getrandom) and random text drawn from them without
// modulo bias.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace korva {

// Fills `out` from the kernel's cryptographically secure source; blocks only until it is seeded at boot.
Status fillSecureRandom(std::span<unsigned char> out);

using RandomByteSource = std::function<Status(std::span<unsigned char>)>;

// `length` characters, each drawn independently and uniformly from `alphabet` (1 to 256 distinct
// characters). A byte is used only when it falls below the largest multiple of the alphabet's size
// that fits in a byte, so every character is equally likely; other bytes are drawn again.
Result<std::string> randomText(size_t length, std::string_view alphabet,
                               const RandomByteSource& source = fillSecureRandom);

}  // namespace korva
