// Parsing JSON text and reading parsed values into records.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <vector>

#include "base/json.h"
#include "base/json_any.h"

namespace korva::json {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape at text[i], or -1.
int unicodeEscape(std::string_view text, std::size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  int unit = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    const int digit = hexValue(text[k]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

// Go reads an escaped UTF-16 surrogate that is not half of a pair as U+FFFD; nlohmann refuses the text.
std::string replaceLoneSurrogateEscapes(std::string text) {
  auto isHigh = [](int unit) { return unit >= 0xD800 && unit <= 0xDBFF; };
  auto isLow = [](int unit) { return unit >= 0xDC00 && unit <= 0xDFFF; };
  for (std::size_t i = text.find('\\'); i != std::string::npos; i = text.find('\\', i)) {
    const int unit = unicodeEscape(text, i);
    if (isHigh(unit) && isLow(unicodeEscape(text, i + 6))) {
      i += 12;
    } else if (isHigh(unit) || isLow(unit)) {
      text.replace(i, 6, "\\ufffd");
      i += 6;
    } else {
      i += 2;  // any other escape, including an escaped backslash
    }
  }
  return text;
}

// Text as Go's decoder sees it: invalid UTF-8 and lone surrogate escapes read as U+FFFD.
std::string readableText(std::string_view bytes) { return replaceLoneSurrogateEscapes(toValidUtf8(bytes)); }

// nlohmann's message without its "[json.exception.parse_error.101] " tag.
std::string describe(const nlohmann::json::exception& e) {
  std::string_view what = e.what();
  const auto tagEnd = what.find("] ");
  return std::string(tagEnd == std::string_view::npos ? what : what.substr(tagEnd + 2));
}

Result<nlohmann::ordered_json> parseText(std::string_view bytes, bool wholeText) {
  const std::string text = readableText(bytes);
  try {
    if (wholeText) return nlohmann::ordered_json::parse(text);
    std::istringstream in(text);
    nlohmann::ordered_json value;
    in >> value;
    return value;
  } catch (const nlohmann::json::exception& e) {
    return failf("json: {}", describe(e));
  }
}

// The positions, counted over the number tokens of the text in order, of the tokens that are exactly
// "-0". Strings are skipped whole; the text need not be valid (the parser judges that).
std::vector<std::size_t> negativeZeroTokens(std::string_view text) {
  const auto inNumber = [](char c) {
    return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
  };
  std::vector<std::size_t> found;
  std::size_t ordinal = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i)
        if (text[i] == '\\') ++i;
      continue;
    }
    if (text[i] != '-' && (text[i] < '0' || text[i] > '9')) continue;
    std::size_t end = i;
    while (end < text.size() && inNumber(text[end])) ++end;
    if (text.substr(i, end - i) == "-0") found.push_back(ordinal);
    ++ordinal;
    i = end - 1;
  }
  return found;
}

std::string describeKind(const nlohmann::ordered_json& value) {
  if (value.is_string()) return "string";
  if (value.is_boolean()) return "bool";
  if (value.is_array()) return "array";
  if (value.is_object()) return "object";
  if (value.is_number()) return "number " + encode(value);
  return "null";
}

char upperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

Result<nlohmann::ordered_json> parse(std::string_view bytes) { return parseText(bytes, true); }
Result<nlohmann::ordered_json> parseFirst(std::string_view bytes) { return parseText(bytes, false); }

Result<nlohmann::ordered_json> parseAny(std::string_view bytes) {
  const std::string text = readableText(bytes);
  const std::vector<std::size_t> negativeZeros = negativeZeroTokens(text);
  std::size_t ordinal = 0;
  const auto asDouble = [&](int, nlohmann::ordered_json::parse_event_t event,
                            nlohmann::ordered_json& parsed) {
    if (event != nlohmann::ordered_json::parse_event_t::value || !parsed.is_number()) return true;
    const bool negativeZero = std::binary_search(negativeZeros.begin(), negativeZeros.end(), ordinal++);
    parsed = negativeZero ? -0.0 : parsed.get<double>();
    return true;
  };
  try {
    return nlohmann::ordered_json::parse(text, asDouble);
  } catch (const nlohmann::json::exception& e) {
    return failf("json: {}", describe(e));
  }
}

Result<RawJson> RawJson::from(std::string_view bytes) {
  if (!nlohmann::json::accept(readableText(bytes))) return failf("json: invalid raw JSON value");
  return RawJson(std::string(bytes));
}

// Go folds key names before comparing them: ASCII letters match in either case, and so do the two
// non-ASCII runes whose folding reaches ASCII (U+017F long s, U+212A Kelvin sign). Field names are ASCII.
bool keyMatches(std::string_view key, std::string_view field) {
  std::size_t i = 0;
  std::size_t j = 0;
  for (; i < key.size() && j < field.size(); ++j) {
    const char want = upperAscii(field[j]);
    if (key.substr(i).starts_with("\u017F")) {
      if (want != 'S') return false;
      i += 2;
    } else if (key.substr(i).starts_with("\u212A")) {
      if (want != 'K') return false;
      i += 3;
    } else {
      if (upperAscii(key[i]) != want) return false;
      ++i;
    }
  }
  return i == key.size() && j == field.size();
}

Status Reader::status() const {
  if (error_) return fail(*error_);
  return {};
}

std::string Reader::memberPath(std::string_view key) const {
  return path_.empty() ? std::string(key) : fmt::format("{}.{}", path_, key);
}

void Reader::typeError(const nlohmann::ordered_json& value, std::string_view type, const std::string& path) {
  if (error_) return;
  if (path.empty()) {
    error_ = errorf("json: cannot unmarshal {} into value of type {}", describeKind(value), type);
  } else {
    error_ =
        errorf("json: cannot unmarshal {} into field \"{}\" of type {}", describeKind(value), path, type);
  }
}

void Reader::read(const nlohmann::ordered_json& value, std::string& out, const std::string& path) {
  if (value.is_null()) return;
  if (!value.is_string()) return typeError(value, "string", path);
  out = value.get<std::string>();
}

void Reader::read(const nlohmann::ordered_json& value, bool& out, const std::string& path) {
  if (value.is_null()) return;
  if (!value.is_boolean()) return typeError(value, "bool", path);
  out = value.get<bool>();
}

void Reader::read(const nlohmann::ordered_json& value, std::int64_t& out, const std::string& path) {
  if (value.is_null()) return;
  if (value.is_number_unsigned()) {
    if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return typeError(value, "int64", path);
    out = value.get<std::int64_t>();
  } else if (value.is_number_integer()) {
    out = value.get<std::int64_t>();
  } else {
    typeError(value, "int64", path);  // a fraction or exponent, or no number at all
  }
}

void Reader::read(const nlohmann::ordered_json& value, int& out, const std::string& path) {
  if (value.is_null()) return;
  const bool integer = value.is_number_integer();  // signed or unsigned, no fraction
  const bool inRange = integer && (value.is_number_unsigned()
                                       ? value.get<std::uint64_t>() <=
                                             static_cast<std::uint64_t>(std::numeric_limits<int>::max())
                                       : value.get<std::int64_t>() >= std::numeric_limits<int>::min() &&
                                             value.get<std::int64_t>() <= std::numeric_limits<int>::max());
  if (!inRange) return typeError(value, "int", path);
  out = value.get<int>();
}

void Reader::read(const nlohmann::ordered_json& value, double& out, const std::string& path) {
  if (value.is_null()) return;
  if (!value.is_number()) return typeError(value, "float64", path);
  out = value.get<double>();
}

void Reader::read(const nlohmann::ordered_json& value, RawJson& out, const std::string&) {
  out = RawJson(encode(value));
}

void Reader::read(const nlohmann::ordered_json& value, nlohmann::ordered_json& out, const std::string&) {
  out = value;
}

Result<Timestamp> decodeTime(const nlohmann::ordered_json& value) {
  if (value.is_null()) return Timestamp{};
  if (!value.is_string()) return failf("Time.UnmarshalJSON: input is not a JSON string");
  return parseRFC3339(value.get<std::string>());
}

}  // namespace korva::json
