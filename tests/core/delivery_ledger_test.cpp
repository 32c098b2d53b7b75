#include "core/delivery_ledger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "support/temp_dir.h"
#include "support/wait.h"

namespace korva {
namespace {

using Claim = DeliveryLedger::Claim;

TEST(DeliveryLedger, ActsOnAnIdOnceAndLetsAnIdGivenUpBeActedOnLater) {
  DeliveryLedger ledger;
  EXPECT_EQ(ledger.claim("a"), Claim::act);
  ledger.release("a");
  EXPECT_EQ(ledger.claim("a"), Claim::act);
  ASSERT_TRUE(ledger.record("a"));
  EXPECT_EQ(ledger.claim("a"), Claim::repeat);
  // No id, or one that cannot be kept, is acted on every time.
  for (const char* id : {"", "two words", "line\nbreak"}) {
    EXPECT_EQ(ledger.claim(id), Claim::act) << id;
    ASSERT_TRUE(ledger.record(id));
    EXPECT_EQ(ledger.claim(id), Claim::act) << id;
  }
  EXPECT_EQ(ledger.size(), 1u);
}

// A copy arriving while the first is handled waits for its outcome instead of being acted on too.
TEST(DeliveryLedger, ASecondCopyWaitsForTheFirst) {
  DeliveryLedger ledger;
  ASSERT_EQ(ledger.claim("d"), Claim::act);
  std::atomic<int> outcome = -1;
  std::jthread copy([&] { outcome = static_cast<int>(ledger.claim("d")); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(outcome, -1) << "the copy did not wait";
  ASSERT_TRUE(ledger.record("d"));
  ASSERT_TRUE(testing::waitUntil([&] { return outcome != -1; }));
  EXPECT_EQ(outcome, static_cast<int>(Claim::repeat));

  // Stopping ends the wait.
  ASSERT_EQ(ledger.claim("e"), Claim::act);
  std::stop_source stop;
  std::jthread stopped([&] { outcome = static_cast<int>(ledger.claim("e", stop.get_token())); });
  stop.request_stop();
  stopped.join();
  EXPECT_EQ(outcome, static_cast<int>(Claim::gaveUp));
}

TEST(DeliveryLedger, RemembersTheLatestIdsAcrossReopeningAndIgnoresATornLine) {
  testing::TempDir dir;
  const std::string path = dir.file("state.json.deliveries");
  {
    auto ledger = DeliveryLedger::open(path, 3);
    ASSERT_TRUE(ledger) << ledger.error().message();
    for (const char* id : {"1", "2", "3", "4", "5", "6", "7", "8", "9"}) ASSERT_TRUE((*ledger)->record(id));
    EXPECT_FALSE((*ledger)->seen("6"));
    EXPECT_TRUE((*ledger)->seen("7") && (*ledger)->seen("9"));
    // Rewritten with the kept ids once it held twice as many lines: it never grows past that.
    EXPECT_EQ(testing::readFile(path), "7\n8\n9\n");
  }
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // A crash in the middle of appending leaves a line without its newline: it was never recorded.
  testing::writeFile(path, testing::readFile(path) + "10", 0600);
  auto reopened = DeliveryLedger::open(path, 3);
  ASSERT_TRUE(reopened) << reopened.error().message();
  EXPECT_EQ((*reopened)->claim("8"), Claim::repeat);
  EXPECT_EQ((*reopened)->claim("10"), Claim::act);
  ASSERT_TRUE((*reopened)->record("10"));
  EXPECT_EQ(testing::readFile(path), "7\n8\n9\n10\n");
}

TEST(DeliveryLedger, RefusesAJournalOthersMayWriteOrALink) {
  testing::TempDir dir;
  const std::string open = dir.file("open");
  testing::writeFile(open, "x\n", 0666);
  ::chmod(open.c_str(), 0666);
  auto ledger = DeliveryLedger::open(open);
  ASSERT_FALSE(ledger);
  EXPECT_NE(ledger.error().message().find("refusing a file that group or others may write"),
            std::string::npos)
      << ledger.error().message();
  const std::string link = dir.file("link");
  ASSERT_EQ(::symlink(dir.file("elsewhere").c_str(), link.c_str()), 0);
  EXPECT_FALSE(DeliveryLedger::open(link));
}

}  // namespace
}  // namespace korva
