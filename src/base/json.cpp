// Writing JSON values in Go's exact form.
#include "base/json.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

namespace korva::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence that starts at text[i], or 0 when none does there (Go's
// utf8.DecodeRune answering RuneError with width 1: overlong forms, surrogates and truncation included).
std::size_t sequenceLength(std::string_view text, std::size_t i) {
  // Past the end this answers 0, which is outside every range tested below, so a truncated
  // sequence is refused without reading beyond the text.
  auto byteAt = [&](std::size_t k) -> unsigned char {
    return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0;
  };
  auto continues = [&](std::size_t k, unsigned char low = 0x80, unsigned char high = 0xBF) {
    return byteAt(k) >= low && byteAt(k) <= high;
  };
  const unsigned char lead = byteAt(0);
  if (lead < 0x80) return 1;
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (lead >= 0xC2 && lead <= 0xDF) return continues(1) ? 2 : 0;
  // A lower second byte would encode a value below U+0800, which fits in two bytes.
  if (lead == 0xE0) return continues(1, 0xA0) && continues(2) ? 3 : 0;
  // ED followed by A0 or more would be a surrogate, U+D800 to U+DFFF.
  if (lead == 0xED) return continues(1, 0x80, 0x9F) && continues(2) ? 3 : 0;
  if (lead >= 0xE1 && lead <= 0xEF) return continues(1) && continues(2) ? 3 : 0;
  // A second byte below 90 would encode a value under U+10000, which fits in three bytes.
  if (lead == 0xF0) return continues(1, 0x90) && continues(2) && continues(3) ? 4 : 0;
  if (lead >= 0xF1 && lead <= 0xF3) return continues(1) && continues(2) && continues(3) ? 4 : 0;
  // The limit 8F keeps the value at or below U+10FFFF.
  if (lead == 0xF4) return continues(1, 0x80, 0x8F) && continues(2) && continues(3) ? 4 : 0;
  return 0;
}

void appendByteEscape(unsigned char c, std::string& out) {
  out += "\\u00";
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

// U+2028 and U+2029 (E2 80 A8, E2 80 A9) at text[i].
bool isLineOrParagraphSeparator(std::string_view text, std::size_t i) {
  // Clearing the lowest bit of the third byte lets one comparison match both A8 and A9.
  return i + 2 < text.size() && static_cast<unsigned char>(text[i]) == 0xE2 &&
         static_cast<unsigned char>(text[i + 1]) == 0x80 &&
         (static_cast<unsigned char>(text[i + 2]) & ~1) == 0xA8;
}

void writeString(std::string_view text, std::string& out) {
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          appendByteEscape(c, out);
          break;
        default:
          if (c < 0x20) {
            appendByteEscape(c, out);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const std::size_t length = sequenceLength(text, i);
    if (length == 0) {
      out += "\\ufffd";
      ++i;
    } else if (isLineOrParagraphSeparator(text, i)) {
      out += "\\u202";
      out += kHex[text[i + 2] & 0xF];
      i += 3;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  out += '"';
}

// Go's float64 form: the shortest digits that read back as the same value; exponent form only below
// 1e-6 and from 1e21 on, with a two-digit negative exponent cut to one digit where it starts with 0
// (1e-07 → 1e-7); otherwise those digits in plain decimal notation, padded with zeros (never the exact
// value's further digits, which std::to_chars' fixed form would write for large integers).
void writeFloat(double value, std::string& out) {
  if (!std::isfinite(value)) {  // Go refuses to write these; parse() never produces them.
    out += "null";
    return;
  }
  char buffer[64];
  // Without a precision argument to_chars writes the shortest digits that read back exactly, and
  // the code below only rearranges them.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string text(buffer, result.ptr);
  const double magnitude = std::fabs(value);
  if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
    const std::size_t n = text.size();
    // In "1e-07" the character before the last is the 0 to drop. For "1e-100" the position tested
    // for 'e' holds '-', so three-digit exponents stay whole.
    if (text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') text.erase(n - 2, 1);
    out += text;
    return;
  }
  // "-d.ddde±XX" → sign, digits and the exponent of the first digit.
  const std::size_t e = text.find('e');
  const int exponent = std::stoi(text.substr(e + 1));
  std::string digits;
  for (const char c : std::string_view(text).substr(0, e))
    if (c >= '0' && c <= '9') digits += c;
  if (std::signbit(value)) out += '-';
  // 0.00012 arrives as "1.2e-04": digits "12" and exponent -4 give "0.", three zeros and "12".
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  } else if (static_cast<std::size_t>(exponent) + 1 >= digits.size()) {
    out += digits;
    out.append(exponent + 1 - digits.size(), '0');
  } else {
    // 12.5 arrives as "1.25e+01", so the point goes after exponent + 1 = 2 digits.
    out += digits.substr(0, exponent + 1);
    out += '.';
    out += digits.substr(exponent + 1);
  }
}

// Raw JSON text (valid by construction) compacted the way Go's encoder copies a json.RawMessage:
// white space outside strings dropped, <, >, & and U+2028/U+2029 escaped, everything else verbatim.
void writeRaw(std::string_view raw, std::string& out) {
  bool inString = false;
  bool escaped = false;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const auto c = static_cast<unsigned char>(raw[i]);
    if (inString) {
      // The character after a backslash is passed over, so \" does not end the string and a second
      // backslash does not start another escape.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      continue;
    } else if (c == '"') {
      inString = true;
    }
    if (c == '<' || c == '>' || c == '&') {
      appendByteEscape(c, out);
    } else if (isLineOrParagraphSeparator(raw, i)) {
      out += "\\u202";
      out += kHex[raw[i + 2] & 0xF];
      // The loop's own increment skips the third byte.
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
}

// Recurses through the value and appends to one shared string. Object members come out in the
// container's iteration order: insertion order for ordered_json, sorted by key for json.
template <class Json>
void writeValue(const Json& value, std::string& out) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null:
    case Type::discarded:
      out += "null";
      break;
    case Type::boolean:
      out += value.template get<bool>() ? "true" : "false";
      break;
    case Type::number_integer:
      out += fmt::format_int(value.template get<std::int64_t>()).str();
      break;
    // Kept apart from the signed case so that values above the int64 maximum are not turned
    // negative.
    case Type::number_unsigned:
      out += fmt::format_int(value.template get<std::uint64_t>()).str();
      break;
    case Type::number_float:
      writeFloat(value.template get<double>(), out);
      break;
    case Type::string:
      writeString(value.template get_ref<const std::string&>(), out);
      break;
    // A binary node stands for ready JSON text, as rawValue builds it, and is therefore written
    // without quotes.
    case Type::binary: {
      const auto& bytes = value.get_binary();
      writeRaw(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), out);
      break;
    }
    case Type::array: {
      out += '[';
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (i > 0) out += ',';
        writeValue(value[i], out);
      }
      out += ']';
      break;
    }
    case Type::object: {
      out += '{';
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ',';
        first = false;
        writeString(it.key(), out);
        out += ':';
        writeValue(*it, out);
      }
      out += '}';
      break;
    }
  }
}

// Go's json.Indent over compact text: a line per member and element, "key": value, and empty
// containers kept as {} and [].
std::string indentCompact(std::string_view compact, int width) {
  std::string out;
  out.reserve(compact.size() * 2);
  int depth = 0;
  // Set after an opening bracket and resolved by the next character, since only that shows whether
  // the container is empty. With width 2, {"a":[]} puts "a": [] on its own line indented by two
  // spaces, while the inner brackets stay together.
  bool needIndent = false;
  bool inString = false;
  bool escaped = false;
  auto newline = [&] {
    out += '\n';
    out.append(static_cast<std::size_t>(depth * width), ' ');
  };
  for (const char c : compact) {
    // String content is copied untouched, so brackets, commas and colons inside it do not affect
    // the layout.
    if (inString) {
      out += c;
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (needIndent && c != '}' && c != ']') {
      needIndent = false;
      ++depth;
      newline();
    }
    switch (c) {
      case '"':
        inString = true;
        out += c;
        break;
      case '{':
      case '[':
        needIndent = true;
        out += c;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':':
        out += ": ";
        break;
      case '}':
      case ']':
        // Still set means nothing followed the opening bracket: depth was never raised, so it must
        // not be lowered.
        if (needIndent) {
          needIndent = false;
        } else {
          --depth;
          newline();
        }
        out += c;
        break;
      default:
        out += c;
    }
  }
  return out;
}

template <class Json>
std::string encodeAny(const Json& value, int indent) {
  std::string out;
  writeValue(value, out);
  // An indent of zero or less gives the compact form.
  return indent > 0 ? indentCompact(out, indent) : out;
}

}  // namespace

std::string encode(const nlohmann::ordered_json& value, int indent) { return encodeAny(value, indent); }
std::string encode(const nlohmann::json& value, int indent) { return encodeAny(value, indent); }
std::string encodeLine(const nlohmann::ordered_json& value, int indent) {
  return encode(value, indent) + "\n";
}
std::string encodeLine(const nlohmann::json& value, int indent) { return encode(value, indent) + "\n"; }

bool isValidUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = sequenceLength(text, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

std::string toValidUtf8(std::string_view text) {
  if (isValidUtf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = sequenceLength(text, i);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  return out;
}

// Wraps JSON text in a binary node that writeValue copies through; the text is not parsed here.
// The result is meant for encode, since nlohmann's own dump writes binary values differently.
// Empty input becomes null, because an empty node would leave a member without a value.
nlohmann::ordered_json rawValue(const RawJson& raw) {
  if (raw.empty()) return nullptr;
  const auto& bytes = raw.bytes();
  return nlohmann::ordered_json::binary(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

}  // namespace korva::json
