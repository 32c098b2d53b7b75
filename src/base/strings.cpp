/*
 * Text helpers that mostly step through UTF-8 with decodeRune, one character at a time, where an
 * invalid byte shows up as kRuneError with width 1. goQuote, padRight, visibleText and shellQuote
 * build new strings. trimSpace, split, cut and utf8Prefix return views into the caller's text, so
 * their results are valid only as long as that text is. No state is kept between calls.
 */
#include "base/strings.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "base/unicode.h"

namespace korva {

namespace {

void appendEscaped(std::string& out, char32_t rune) {
  switch (rune) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
  }
  if (rune < ' ' || rune == 0x7F) {
    fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned>(rune));
  } else if (rune < 0x10000) {
    fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned>(rune));
  } else {
    fmt::format_to(std::back_inserter(out), "\\U{:08x}", static_cast<unsigned>(rune));
  }
}

}  // namespace

std::string goQuote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  while (!text.empty()) {
    const auto [rune, width] = decodeRune(text);
    const std::string_view bytes = text.substr(0, width);
    text.remove_prefix(width);
    // A genuine U+FFFD in the text decodes to the same rune but is three bytes wide, so the width
    // tells it from an invalid byte.
    if (rune == kRuneError && width == 1) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned char>(bytes[0]));
    } else if (rune == '"' || rune == '\\') {
      out += '\\';
      out += bytes;
    } else if (isPrint(rune)) {
      out += bytes;
    } else {
      appendEscaped(out, rune);
    }
  }
  out += '"';
  return out;
}

size_t runeCount(std::string_view text) {
  size_t count = 0;
  for (; !text.empty(); ++count) text.remove_prefix(decodeRune(text).width);
  return count;
}

std::string padRight(std::string_view text, size_t width) {
  std::string out(text);
  const size_t count = runeCount(text);
  // The blanks are counted in characters, not bytes: a two-byte "é" padded to width 3 gets two of
  // them.
  if (count < width) out.append(width - count, ' ');
  return out;
}

std::string_view trimSpace(std::string_view text) {
  while (!text.empty()) {
    const auto [rune, width] = decodeRune(text);
    if (!isSpace(rune)) break;
    text.remove_prefix(width);
  }
  // Walk back to the start of the last character: at most three continuation bytes precede it.
  while (!text.empty()) {
    size_t start = text.size() - 1;
    // For a trailing U+2003 (bytes E2 80 83) start steps back over 83 and 80 and stops at E2, the
    // lead byte.
    while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
      --start;
    const auto [rune, width] = decodeRune(text.substr(start));
    if (start + width != text.size()) {
      // The tail is not one whole character, so its last byte is invalid on its own: not a space.
      break;
    }
    if (!isSpace(rune)) break;
    text.remove_suffix(width);
  }
  return text;
}

std::vector<std::string_view> split(std::string_view text, std::string_view sep) {
  std::vector<std::string_view> pieces;
  // An empty sep would match at 0 and remove nothing, so this loop would never end.
  for (size_t at; (at = text.find(sep)) != std::string_view::npos; text.remove_prefix(at + sep.size()))
    pieces.push_back(text.substr(0, at));
  // What follows the last separator is a piece even when it is empty: "a," gives "a" and "".
  pieces.push_back(text);
  return pieces;
}

std::optional<std::pair<std::string_view, std::string_view>> cut(std::string_view text,
                                                                 std::string_view sep) {
  const size_t at = text.find(sep);
  if (at == std::string_view::npos) return std::nullopt;
  return std::pair{text.substr(0, at), text.substr(at + sep.size())};
}

std::string_view utf8Prefix(std::string_view text, size_t maxBytes) {
  size_t end = 0;
  while (end < text.size()) {
    const size_t width = static_cast<size_t>(decodeRune(text.substr(end)).width);
    // With maxBytes 2, "aé" gives "a": the second character would end at byte 3.
    if (end + width > maxBytes) break;
    end += width;
  }
  return text.substr(0, end);
}

namespace {

bool reordersText(char32_t rune) {
  return (rune >= 0x202A && rune <= 0x202E) || (rune >= 0x2066 && rune <= 0x2069);
}

}  // namespace

std::string visibleText(std::string_view text, ControlChars which) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto [rune, width] = decodeRune(text);
    const std::string_view bytes = text.substr(0, width);
    text.remove_prefix(width);
    const bool lineOrTab = rune == '\n' || rune == '\t';
    // Has to come before the test for control characters, which newline and tab would match too.
    if (lineOrTab && which == ControlChars::exceptNewlineAndTab) {
      out += bytes;
    } else if (rune < 0x20 || rune == 0x7F) {
      out += '^';
      // Flipping bit 0x40 serves both ends of the range: ESC 0x1B becomes "[" (0x5B) and DEL 0x7F
      // becomes "?" (0x3F).
      out += static_cast<char>(rune ^ 0x40);
    } else if (rune >= 0x80 && rune <= 0x9F && width > 1) {
      out += "^[";
      out += static_cast<char>(rune - 0x40);
    } else if (reordersText(rune)) {
      out += fmt::format("<U+{:04X}>", static_cast<std::uint32_t>(rune));
    } else {
      out += bytes;
    }
  }
  return out;
}

std::string shellQuote(std::string_view text) {
  auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == ':' || c == '/';
  };
  // Empty text goes on to be written as '', because an unquoted nothing would vanish from the
  // shell's argument list.
  if (!text.empty() && std::ranges::all_of(text, plain)) return std::string(text);
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Closes the quotes, adds an escaped quote outside them and opens them again, since nothing
      // can be escaped within single quotes: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace korva
