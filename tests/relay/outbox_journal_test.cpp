// The outbox journal read back after a restart: what waits, for whom, in order, and nothing of a record
// cut off by a crash.
#include "relay/outbox_journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/temp_dir.h"

namespace korva::relay {
namespace {

// Derives the arrival time from the sequence number, so event 3 arrives at 1700000000003 ms.
// described() computes the same value again, which checks that times survive the journal without
// each test listing them.
journalEvent event(std::uint64_t seq, std::string body, std::set<std::string> waiting) {
  return {.seq = seq,
          .received = Clock::TimePoint(std::chrono::milliseconds(1700000000000 + seq)),
          .body = std::make_shared<const std::string>(std::move(body)),
          .waiting = std::move(waiting)};
}

// "<seq>:<body>:<ids>" for each event, oldest first.
std::vector<std::string> described(const std::vector<journalEvent>& events) {
  std::vector<std::string> out;
  for (const journalEvent& e : events) {
    std::string ids;
    // A std::set iterates in sorted order, so the ids come out the same however they were
    // inserted: b and a give "a,b".
    for (const std::string& id : e.waiting) ids += (ids.empty() ? "" : ",") + id;
    out.push_back(std::to_string(e.seq) + ":" + *e.body + ":" + ids);
    EXPECT_EQ(e.received, Clock::TimePoint(std::chrono::milliseconds(1700000000000 + e.seq)));
  }
  return out;
}

// Opens the journal as a restarted process would, with the given ids as the known registrations.
// Opening can change what later opens return, so the order of calls in a test matters. A failed
// open is reported and gives an empty list instead of dereferencing the error.
std::vector<std::string> reopened(const std::string& path, const std::set<std::string>& known) {
  OutboxJournal journal(path);
  auto events = journal.open(known);
  EXPECT_TRUE(events) << events.error().message();
  return events ? described(*events) : std::vector<std::string>{};
}

TEST(OutboxJournal, KeepsWhatWaitsForWhomInOrderAcrossARestart) {
  testing::TempDir dir;
  const std::string path = dir.file("journal");
  {
    // The block destroys the writing journal before the path is opened again, so what is read back
    // can only come from the file.
    OutboxJournal journal(path);
    ASSERT_TRUE(journal.open({"a", "b"}));
    // Bodies as outside senders write them: several lines, spaces, anything.
    ASSERT_TRUE(journal.append(event(1, "{\"comment\":\"one\"}\nE 9 9 9 a\n", {"a", "b"})));
    ASSERT_TRUE(journal.append(event(2, "two", {"a", "b"})));
    // An empty body still makes an event; it is expected back as "3::a", with nothing between the
    // colons.
    ASSERT_TRUE(journal.append(event(3, "", {"a"})));
    // After these calls event 1 waits for b alone, event 2 for nobody, so it must not come back,
    // and event 3 still waits for a.
    journal.settle(1, "a");
    journal.settle(2, "a");
    journal.settle(2, "b");
    journal.settle(2, "b");  // twice: no harm
    journal.settle(7, "a");  // never taken
  }
  EXPECT_EQ(reopened(path, {"a", "b"}),
            (std::vector<std::string>{"1:{\"comment\":\"one\"}\nE 9 9 9 a\n:b", "3::a"}));
  // A registration gone meanwhile has nothing waiting any more; the journal keeps what the others wait
  // for.
  EXPECT_EQ(reopened(path, {"a"}), std::vector<std::string>{"3::a"});
  // With b known again, event 1 still stays away: the open just before, which knew only a, dropped
  // it for good.
  EXPECT_EQ(reopened(path, {"a", "b"}), std::vector<std::string>{"3::a"});
}

TEST(OutboxJournal, ARecordCutOffByACrashIsNotRead) {
  testing::TempDir dir;
  const std::string path = dir.file("journal");
  {
    OutboxJournal journal(path);
    ASSERT_TRUE(journal.open({"a"}));
    ASSERT_TRUE(journal.append(event(1, "first", {"a"})));
    ASSERT_TRUE(journal.append(event(2, "second event", {"a"})));
  }
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // Each cut ends inside the last record, whose body alone is 12 bytes long, so event 2 must
  // vanish while event 1 stays.
  for (off_t cut : {off_t{1}, off_t{2}, off_t{8}}) {
    SCOPED_TRACE(cut);
    testing::TempDir copy;
    const std::string cutPath = copy.file("journal");
    // Every cut gets a fresh copy, so the original keeps the size that info holds.
    testing::writeFile(cutPath, testing::readFile(path), 0600);
    ASSERT_EQ(::truncate(cutPath.c_str(), info.st_size - cut), 0);
    EXPECT_EQ(reopened(cutPath, {"a"}), std::vector<std::string>{"1:first:a"});
    // Appends after the restart are read back whole.
    {
      OutboxJournal journal(cutPath);
      ASSERT_TRUE(journal.open({"a"}));
      // Number 2 is free again because its first record was not read back. Leftover bytes of that
      // record in front of this one would spoil the next read.
      ASSERT_TRUE(journal.append(event(2, "again", {"a"})));
    }
    EXPECT_EQ(reopened(cutPath, {"a"}), (std::vector<std::string>{"1:first:a", "2:again:a"}));
  }
}

TEST(OutboxJournal, IsRewrittenOnceMostOfItWasDelivered) {
  testing::TempDir dir;
  const std::string path = dir.file("journal");
  OutboxJournal journal(path);
  ASSERT_TRUE(journal.open({"a"}));
  const std::string body(8192, 'x');
  // Events 1 to 299 are settled right after they are appended, and only 300 keeps waiting. The
  // bodies alone add up to 300 * 8192 = 2457600 bytes, above the limit of 2 << 20 = 2097152
  // checked below, so a file that only grew would fail.
  for (std::uint64_t seq = 1; seq <= 300; ++seq) {
    ASSERT_TRUE(journal.append(event(seq, body, {"a"})));
    if (seq < 300) journal.settle(seq, "a");
  }
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_LT(info.st_size, 2 << 20) << "300 events of 8 KiB, all but one delivered";
  // The first journal object is still alive here, so the surviving event must already be in the
  // file without help from its destructor.
  EXPECT_EQ(reopened(path, {"a"}), std::vector<std::string>{"300:" + body + ":a"});
}

}  // namespace
}  // namespace korva::relay
