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

}  // namespace korva
