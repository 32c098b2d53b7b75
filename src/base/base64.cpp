/*
 * Converts bytes to Base64 text and back in groups of three bytes and four digits. The encoder
 * packs a full group into a 24-bit number, cuts it into 6-bit alphabet indexes, and treats one or
 * two leftover bytes apart. The decoder looks digits up in the standard alphabet alone, so it
 * refuses text holding '-' or '_'.
 */
#include "base/base64.h"

namespace korva {
namespace {

constexpr std::string_view kStandardAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::string base64Encode(std::string_view bytes, Base64 variant) {
  const std::string_view alphabet = variant == Base64::standard
                                        ? kStandardAlphabet
                                        : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                       static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out += alphabet[(v >> shift) & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  // The leftover bytes sit at the top of the 24 bits with zeros below: the single byte 0x4D gives
  // indexes 19 and 16, so "TQ", and the standard variant adds "==".
  unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
  if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
  out += alphabet[(v >> 18) & 63];
  out += alphabet[(v >> 12) & 63];
  if (rest == 2) out += alphabet[(v >> 6) & 63];
  if (variant == Base64::standard) out.append(3 - rest, '=');
  return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  // At most two '=' are taken off the end; one anywhere else is not in the alphabet and fails the
  // lookup.
  const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  unsigned v = 0;
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    const std::size_t digit = kStandardAlphabet.find(text[i]);
    if (digit == std::string_view::npos) return std::nullopt;
    v = v << 6 | static_cast<unsigned>(digit);
    if (i % 4 == 3) {
      out += static_cast<char>(v >> 16);
      out += static_cast<char>(v >> 8 & 0xff);
      out += static_cast<char>(v & 0xff);
      v = 0;
    }
  }
  // The last group: 2 or 3 digits carry 1 or 2 bytes; the bits left over must be zero.
  if (padding == 2) {
    // "TQ==" leaves v at 0x4D0, which yields 0x4D; "TR==" leaves 0x4D1 and is refused, so a byte
    // has one accepted spelling.
    if (v & 0xf) return std::nullopt;
    out += static_cast<char>(v >> 4);
  } else if (padding == 1) {
    if (v & 0x3) return std::nullopt;
    out += static_cast<char>(v >> 10);
    out += static_cast<char>(v >> 2 & 0xff);
  }
  return out;
}

}  // namespace korva
