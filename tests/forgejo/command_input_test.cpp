/*
 * Checks the helpers that turn command arguments and standard input into values: item numbers, the
 * repository name and a text body. Failures come back as messages ready to be shown to the user.
 */
#include "forgejo/command_input.h"

#include <gtest/gtest.h>

#include <sstream>

namespace korva::forgejo {
namespace {

// The largest accepted value is 2^63-1; a plus sign and leading zeros are fine.
TEST(ItemNumbers, AcceptsSignedDecimalsOfAtLeastOne) {
  const std::pair<std::string, std::int64_t> accepted[] = {
      {"1", 1}, {"+7", 7}, {"007", 7}, {"9223372036854775807", 9223372036854775807}};
  for (const auto& [text, value] : accepted) {
    auto number = parsePositiveNumber(text, "issue");
    ASSERT_TRUE(number) << text;
    EXPECT_EQ(*number, value) << text;
  }
}

// The whole text must be the number, so blanks, suffixes and separators are refused, as is 2^63,
// one past the limit. The argument is quoted with escapes, which keeps a newline from breaking the
// message.
TEST(ItemNumbers, RefusesEverythingElseQuotingTheArgument) {
  const std::pair<std::string, std::string> refused[] = {
      {"0", "\"0\""},
      {"-3", "\"-3\""},
      {"-0", "\"-0\""},
      {"abc", "\"abc\""},
      {"", "\"\""},
      {"+", "\"+\""},
      {"+-5", "\"+-5\""},
      {"12a", "\"12a\""},
      {" 12", "\" 12\""},
      {"1_000", "\"1_000\""},
      {"9223372036854775808", "\"9223372036854775808\""},
      {"#5\n", "\"#5\\n\""},
  };
  for (const auto& [text, quoted] : refused) {
    auto number = parsePositiveNumber(text, "PR number");
    ASSERT_FALSE(number) << text;
    EXPECT_EQ(number.error().message(), "PR number must be a positive integer, got " + quoted);
  }
  EXPECT_EQ(parsePositiveNumber("x", "issue").error().message(),
            "issue must be a positive integer, got \"x\"");
}

TEST(CommandInput, GivenRepositoryIsKeptWithoutAskingGit) {
  auto repo = repoOrInferred("team/tool");
  ASSERT_TRUE(repo);
  EXPECT_EQ(*repo, "team/tool");
}

TEST(CommandInput, ReadsEverythingUntrimmed) {
  std::istringstream in("first line\n\n  second\n");
  auto content = readAllInput(in);
  ASSERT_TRUE(content);
  EXPECT_EQ(*content, "first line\n\n  second\n");

  // Input without content is a success, not an error.
  std::istringstream empty;
  EXPECT_EQ(readAllInput(empty).value(), "");
}

TEST(CommandInput, BrokenInputIsReported) {
  std::istringstream in("text");
  // A stream that is broken before the first read must not pass for an empty one.
  in.setstate(std::ios::badbit);
  auto content = readAllInput(in);
  ASSERT_FALSE(content);
  EXPECT_TRUE(content.error().message().starts_with("reading stdin: ")) << content.error().message();
}

}  // namespace
}  // namespace korva::forgejo
