// Text helpers that behave like Go's: %q quoting, character-counted padding, white-space trimming.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korva {

// text in double quotes with Go's escapes (strconv.Quote): \a \b \f \n \r \t \v \\ \", other
// non-printable characters as \xNN, \uNNNN or \UNNNNNNNN, each invalid UTF-8 byte as \xNN; printable
// non-ASCII characters are kept as they are.
std::string goQuote(std::string_view text);

// Number of UTF-8 characters; every invalid byte counts as one.
size_t runeCount(std::string_view text);

// text followed by blanks up to width characters (never cut): the %-Ns of fmt.
std::string padRight(std::string_view text, size_t width);

// text without leading and trailing Unicode white space.
std::string_view trimSpace(std::string_view text);

// The pieces of text between the separators (Go's strings.Split): "" gives one empty piece; sep must not
// be empty.
std::vector<std::string_view> split(std::string_view text, std::string_view sep);

// text before and after the first sep, or nothing when sep does not occur (Go's strings.Cut).
std::optional<std::pair<std::string_view, std::string_view>> cut(std::string_view text, std::string_view sep);

// The longest prefix of text that has at most maxBytes bytes and does not split a UTF-8 character (an
// invalid byte counts as a character of its own).
std::string_view utf8Prefix(std::string_view text, size_t maxBytes);

// Which control characters visibleText rewrites.
enum class ControlChars {
  exceptNewlineAndTab,  // running text such as a body: its lines and tabs stay
  all,                  // one table cell or one line
};
// text with its control characters (C0, DEL and C1) in caret notation as terminals show them: ESC as ^[,
// NUL as ^@, CR as ^M, DEL as ^?, and a C1 character such as U+009B as ^[ followed by its 7-bit letter
// (^[[); the direction overrides and isolates (U+202A-U+202E, U+2066-U+2069), which reorder what a
// terminal shows after them, as <U+202E>. Everything else, invalid UTF-8 included, is kept byte for byte.
std::string visibleText(std::string_view text, ControlChars which);
// One line or table cell of outside text as it may reach a terminal.
inline std::string visibleLine(std::string_view text) { return visibleText(text, ControlChars::all); }
// Running outside text (a body, a log) as it may reach a terminal: lines and tabs kept.
inline std::string visibleBody(std::string_view text) {
  return visibleText(text, ControlChars::exceptNewlineAndTab);
}

// text ready for a POSIX shell's eval: unchanged when it is not empty and holds only letters, digits and
// -_.:/ , otherwise in single quotes (each ' written as '\'').
std::string shellQuote(std::string_view text);

}  // namespace korva
