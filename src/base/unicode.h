// UTF-8 decoding and the character classes Go's strconv and unicode packages use.
#pragma once

#include <string_view>

namespace korva {

inline constexpr char32_t kRuneError = 0xFFFD;

struct DecodedRune {
  char32_t rune;  // kRuneError for an invalid byte
  int width;      // bytes consumed: 1 for an invalid byte, 0 only for empty input
};

// The first character of text, Go's utf8.DecodeRuneInString: overlong forms, surrogates and truncated
// sequences yield kRuneError with width 1, so every invalid byte stands alone.
DecodedRune decodeRune(std::string_view text);

// Letters, marks, numbers, punctuation, symbols and the ASCII space (Go's strconv.IsPrint).
bool isPrint(char32_t rune);

// Go's unicode.IsSpace: ASCII \t \n \v \f \r and space, U+0085, U+00A0 and the other White_Space characters.
bool isSpace(char32_t rune);

}  // namespace korva
