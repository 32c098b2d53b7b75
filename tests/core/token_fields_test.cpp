/*
 * Checks that maskTokenFields replaces the values of token fields with "xxxxx" and copies the text
 * around them unchanged.
 */
#include "core/token_fields.h"

#include <gtest/gtest.h>

namespace korva {
namespace {

TEST(TokenFields, MaskedWhereverTheyAreAndEverythingElseKeptByteForByte) {
  // Keys are compared after their escapes are decoded and without regard to case, but are written
  // back as spelled. An object or a number under such a key is replaced whole by the string. Empty
  // strings and null stay, as does "forgejo_token" where it is an array element or part of a
  // comment and not a key.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"event":"dispatch","forgejo_token":"f0rg","intent":"go","matrix_bot_token":"b0t"})",
       R"({"event":"dispatch","forgejo_token":"xxxxx","intent":"go","matrix_bot_token":"xxxxx"})"},
      // Spacing, escapes, key spelling, nesting and other types are kept or caught as readers see them.
      {"{ \"FORGEJO_TOKEN\" :\t\"a\\\"b\" ,\n \"t\":\"\\u003c\\/\" }",
       "{ \"FORGEJO_TOKEN\" :\t\"xxxxx\" ,\n \"t\":\"\\u003c\\/\" }"},
      {R"({"forgejo_\u0074oken":"s","nested":{"access_token":{"a":[1,"s"]}},"list":[{"token":7}]})",
       R"({"forgejo_\u0074oken":"xxxxx","nested":{"access_token":"xxxxx"},"list":[{"token":"xxxxx"}]})"},
      {R"({"forgejo_token":"","matrix_bot_token":null,"comment":"my forgejo_token is here"})",
       R"({"forgejo_token":"","matrix_bot_token":null,"comment":"my forgejo_token is here"})"},
      {R"(["forgejo_token",{"tokens":"kept"}])", R"(["forgejo_token",{"tokens":"kept"}])"},
      {"null", "null"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(maskTokenFields(c.in), c.out) << c.in;
}

TEST(TokenFields, TextThatIsNotJsonIsCopiedFromWhereItStopsBeingJson) {
  // The value was complete before the text broke off, so it is still masked.
  EXPECT_EQ(maskTokenFields(R"({"forgejo_token":"s", oops)"), R"({"forgejo_token":"xxxxx", oops)");
  EXPECT_EQ(maskTokenFields(R"({"forgejo_token":"unterminated)"), R"({"forgejo_token":"unterminated)");
}

}  // namespace
}  // namespace korva
