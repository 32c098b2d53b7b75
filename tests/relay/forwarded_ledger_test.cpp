#include "relay/forwarded_ledger.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace korva::relay {
namespace {

TEST(ForwardedLedger, RemembersTheLatestKeysAcrossReopeningAndIgnoresATornLine) {
  testing::TempDir dir;
  const std::string path = dir.file("forwarded-comments");
  {
    ForwardedLedger ledger(path, 3);
    ASSERT_TRUE(ledger.open());
    for (int id = 1; id <= 7; ++id) ASSERT_TRUE(ledger.record(std::to_string(id)));
    EXPECT_FALSE(ledger.seen("4"));
    EXPECT_TRUE(ledger.seen("5") && ledger.seen("7"));
  }
  // A crash in the middle of appending leaves a line without its newline: it was never recorded.
  testing::writeFile(path, testing::readFile(path) + "8", 0600);
  ForwardedLedger reopened(path, 3);
  ASSERT_TRUE(reopened.open());
  EXPECT_TRUE(reopened.seen("5") && reopened.seen("6") && reopened.seen("7"));
  EXPECT_FALSE(reopened.seen("4"));
  EXPECT_FALSE(reopened.seen("8"));
  EXPECT_EQ(testing::readFile(path), "5\n6\n7\n");
}

}  // namespace
}  // namespace korva::relay
