#include "base/secure_random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>

namespace korva {
namespace {

constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// Hands out the given bytes in order, then zeros.
RandomByteSource scripted(std::deque<unsigned char> bytes) {
  auto queue = std::make_shared<std::deque<unsigned char>>(std::move(bytes));
  return [queue](std::span<unsigned char> out) -> Status {
    for (unsigned char& b : out) {
      b = queue->empty() ? 0 : queue->front();
      if (!queue->empty()) queue->pop_front();
    }
    return {};
  };
}

TEST(RandomText, SkipsBytesThatWouldFavourTheFirstCharacters) {
  // 62 characters: 248 is the largest multiple of 62 below 256, so 248..255 are drawn again.
  auto text = randomText(5, kAlphabet, scripted({255, 248, 247, 61, 62, 0, 123}));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "99aa9");
}

TEST(RandomText, UsesEveryByteWhenTheAlphabetDividesTheRange) {
  auto text = randomText(3, "01", scripted({255, 254, 1}));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "101");
}

TEST(RandomText, ReportsAFailingSource) {
  auto text = randomText(4, kAlphabet, [](std::span<unsigned char>) -> Status {
    return failf("reading random bytes: no entropy");
  });
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "reading random bytes: no entropy");
  EXPECT_FALSE(randomText(4, ""));
}

TEST(RandomText, SystemSourceCoversTheAlphabetEvenly) {
  std::map<char, int> counts;
  for (int i = 0; i < 1000; ++i) {
    auto text = randomText(62, kAlphabet);
    ASSERT_TRUE(text);
    ASSERT_EQ(text->size(), 62u);
    for (char c : *text) ++counts[c];
  }
  // 62,000 draws, 1,000 expected per character (standard deviation about 31): the bounds sit more than
  // six deviations out. The rejection of biased bytes itself is checked with scripted bytes above.
  ASSERT_EQ(counts.size(), kAlphabet.size());
  for (const auto& [c, n] : counts) {
    EXPECT_GT(n, 800) << c;
    EXPECT_LT(n, 1200) << c;
  }
}

}  // namespace
}  // namespace korva
