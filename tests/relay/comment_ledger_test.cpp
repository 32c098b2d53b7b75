#include "relay/comment_ledger.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace korva::relay {
namespace {

TEST(CommentLedger, RemembersTheLatestIdsAcrossReopeningAndIgnoresATornLine) {
  testing::TempDir dir;
  const std::string path = dir.file("forwarded-comments");
  {
    CommentLedger ledger(path, 3);
    ASSERT_TRUE(ledger.open());
    for (std::int64_t id : {1, 2, 3, 4, 5, 6, 7}) ASSERT_TRUE(ledger.record(id));
    EXPECT_FALSE(ledger.seen(4));
    EXPECT_TRUE(ledger.seen(5) && ledger.seen(7));
  }
  // A crash in the middle of appending leaves a line without its newline: it was never recorded.
  testing::writeFile(path, testing::readFile(path) + "8", 0600);
  CommentLedger reopened(path, 3);
  ASSERT_TRUE(reopened.open());
  EXPECT_TRUE(reopened.seen(5) && reopened.seen(6) && reopened.seen(7));
  EXPECT_FALSE(reopened.seen(4));
  EXPECT_FALSE(reopened.seen(8));
  EXPECT_EQ(testing::readFile(path), "5\n6\n7\n");
}

}  // namespace
}  // namespace korva::relay
