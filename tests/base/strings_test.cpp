/*
 * Checks the text helpers against tables of input and expected result. The tables concentrate on
 * the borders where bytes and characters differ: multi-byte characters, sequences cut short, and
 * bytes that are not valid UTF-8. Failure messages often pass the input through goQuote, so that
 * invisible characters can be read in the test log.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korva {
namespace {

struct QuoteCase {
  std::string input;
  std::string want;
};

TEST(GoQuoteTest, MatchesStrconvQuote) {
  // The control character case passes its length because the text begins with a NUL, which would
  // otherwise end it at once. Expected values are raw strings, so their backslashes are literal
  // output.
  const std::vector<QuoteCase> cases = {
      {"", R"("")"},
      {"hello world", R"("hello world")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      // Printable non-ASCII stays as it is, marks and emoji included.
      {"h\u00e9llo w\u00f6rld \u2713 \u65e5\u672c\u8a9e e\u0301 \U0001F600 \uFFFD",
       "\"h\u00e9llo w\u00f6rld \u2713 \u65e5\u672c\u8a9e e\u0301 \U0001F600 \uFFFD\""},
      // Non-printable characters by code point.
      {"\u0080\u0085\u00a0\u00ad", R"("\u0080\u0085\u00a0\u00ad")"},
      {"\u200b\u2028\u2029\u3000\ufeff", R"("\u200b\u2028\u2029\u3000\ufeff")"},
      {"\ue000\U000F0000\U0010FFFF", R"("\ue000\U000f0000\U0010ffff")"},
      // Invalid UTF-8: every bad byte on its own.
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},
      {"\xe2\x82z", R"("\xe2\x82z")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // a surrogate
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // an overlong "/"
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // beyond U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(goQuote(c.input), c.want) << c.want;
}

TEST(RuneCountTest, CountsCharactersAndInvalidBytes) {
  EXPECT_EQ(runeCount(""), 0u);
  EXPECT_EQ(runeCount("abc"), 3u);
  // Three characters of three bytes and one of four: 13 bytes, 4 characters.
  EXPECT_EQ(runeCount("\u65e5\u672c\u2026\U0001F600"), 4u);
  // The cut-off sequence E2 82 counts as two, one for each bad byte, next to "a" and FF.
  EXPECT_EQ(runeCount("a\xff\xe2\x82"), 4u);
}

struct PadCase {
  std::string text;
  size_t width;
  std::string want;
};

TEST(PadRightTest, PadsByCharactersAndNeverCuts) {
  // Width is counted in characters: U+2026 takes three bytes but one place, so width 3 adds two
  // blanks. A byte that is not valid UTF-8 also takes one place.
  const std::vector<PadCase> cases = {
      {"ab", 5, "ab   "},        {"", 2, "  "},
      {"\u2026", 3, "\u2026  "}, {"\u65e5\u672c", 3, "\u65e5\u672c "},
      {"exact", 5, "exact"},     {"too long", 3, "too long"},
      {"\xff", 2, "\xff "},
  };
  for (const auto& c : cases) EXPECT_EQ(padRight(c.text, c.width), c.want) << c.text;
}

struct TrimCase {
  std::string input;
  std::string want;
};

TEST(TrimSpaceTest, RemovesUnicodeWhiteSpaceAtBothEnds) {
  // The cut-off and stray byte cases end in bytes that also occur inside U+3000. Trimming from the
  // end must recognise a whole character and not just its last bytes.
  const std::vector<TrimCase> cases = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  a b  ", "a b"},
      {"\u0085\u00a0x\u1680\u2000\u200a", "x"},
      {"\u2028\u2029\u202f\u205f\u3000x y\u3000", "x y"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero width space is not white space
      {" \xff ", "\xff"},
      {"x\xe3\x80", "x\xe3\x80"},                  // a cut-off U+3000 is not white space
      {"x\xe3\x80\x80\x80", "x\xe3\x80\x80\x80"},  // a stray byte after U+3000
  };
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.input), c.want) << goQuote(c.input);
}

TEST(SplitTest, SplitsLikeGo) {
  using Pieces = std::vector<std::string_view>;
  // The number of pieces is the number of separators plus one, so empty text gives one empty piece
  // and not an empty list.
  EXPECT_EQ(split("a,b,,c", ","), (Pieces{"a", "b", "", "c"}));
  EXPECT_EQ(split("", ","), (Pieces{""}));
  EXPECT_EQ(split(",", ","), (Pieces{"", ""}));
  EXPECT_EQ(split("a::b", "::"), (Pieces{"a", "b"}));
  EXPECT_EQ(split("abc", ","), (Pieces{"abc"}));
}

TEST(CutTest, CutsAtTheFirstSeparator) {
  // Only the first "=" cuts, so a value may contain more of them.
  const auto pair = cut("slot-1=http://h:1/x=y", "=");
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->first, "slot-1");
  EXPECT_EQ(pair->second, "http://h:1/x=y");
  // A missing separator gives no pair at all, which keeps it apart from "=" below, where both
  // halves exist but are empty.
  EXPECT_FALSE(cut("no separator", "="));
  const auto empty = cut("=", "=");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->first, "");
  EXPECT_EQ(empty->second, "");
}

TEST(Utf8PrefixTest, NeverSplitsACharacter) {
  // The limit counts bytes. With "a" and a four-byte emoji, a limit of 4 would fall inside the
  // emoji, so only "a" is left; a limit of 5 fits both.
  const struct {
    std::string_view text;
    size_t limit;
    std::string_view want;
  } cases[] = {
      {"abc", 5, "abc"},
      {"abc", 2, "ab"},
      {"a\xf0\x9f\x98\x80"
       "b",
       4, "a"},  // the emoji needs bytes 2 to 5
      {"a\xf0\x9f\x98\x80"
       "b",
       5, "a\xf0\x9f\x98\x80"},
      {"\xc3\xa9\xc3\xa9", 3, "\xc3\xa9"},
      {"a\xff\xfe"
       "b",
       3, "a\xff\xfe"},  // invalid bytes stand alone
      {"", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8Prefix(c.text, c.limit), c.want) << goQuote(c.text) << c.limit;
}

TEST(VisibleTextTest, ControlCharactersInCaretNotation) {
  // The caret form flips bit 0x40: ESC (1B) becomes [ (5B) and DEL (7F) becomes ? (3F). Characters
  // from U+0080 to U+009F are shown as ESC plus the code less 0x40, so U+009B gives ^[[ and U+0085
  // gives ^[E.
  const struct {
    std::string text;
    std::string body;  // lines and tabs kept
    std::string line;  // everything rewritten
  } cases[] = {
      {"plain é ✓", "plain é ✓", "plain é ✓"},
      {"a\nb\tc", "a\nb\tc", "a^Jb^Ic"},
      {"\x1b[31mred\r\n", "^[[31mred^M\n", "^[[31mred^M^J"},
      {std::string("nul\0del\x7f", 8), "nul^@del^?", "nul^@del^?"},
      {"csi\u009b2J next\u0085", "csi^[[2J next^[E", "csi^[[2J next^[E"},
      {"bad \xc2 byte", "bad \xc2 byte", "bad \xc2 byte"},  // invalid UTF-8 is kept as it is
  };
  for (const auto& c : cases) {
    // The two results differ only in line breaks and tabs; a carriage return is rewritten in both,
    // since it would let later text overwrite the line.
    EXPECT_EQ(visibleBody(c.text), c.body) << goQuote(c.text);
    EXPECT_EQ(visibleLine(c.text), c.line) << goQuote(c.text);
  }
}

TEST(ShellQuoteTest, QuotesOnlyWhatAShellWouldRead) {
  EXPECT_EQ(shellQuote("korva-slot-3"), "korva-slot-3");
  EXPECT_EQ(shellQuote("a_b.c:d/e"), "a_b.c:d/e");
  // Without the quotes an empty argument would vanish from the command line.
  EXPECT_EQ(shellQuote(""), "''");
  EXPECT_EQ(shellQuote("a b"), "'a b'");
  EXPECT_EQ(shellQuote("x;rm -rf ~"), "'x;rm -rf ~'");
  // A single quote cannot appear inside single quotes, so the text closes them, adds an escaped
  // quote and opens them again.
  EXPECT_EQ(shellQuote("it's"), "'it'\\''s'");
  EXPECT_EQ(shellQuote("$(id)\n`id`"), "'$(id)\n`id`'");
  EXPECT_EQ(shellQuote("é"), "'é'");
}

}  // namespace
}  // namespace korva
