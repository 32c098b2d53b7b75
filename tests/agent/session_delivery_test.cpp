// Session delivery: the stream-json line, the event pipe, the on-dispatch command and the pending queue.
#include "agent/session_delivery.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "support/thread_creation_failure.h"
#include "support/wait.h"

namespace korva::agent {
namespace {

using testing::TempDir;
using testing::ThreadCreationFailure;
using testing::waitUntil;

// Follows an event record from its JSON text to the agent: the line written for a session, the
// queue that holds events until a drain is confirmed, the journal that carries them over a
// restart, and the router that tries the event pipe before the on-dispatch command. Queue tests
// move a fake clock by hand; pipe and router tests use real FIFOs, shell commands and files in a
// temporary directory. Commands run beside the test, so a test waits for a marker file or for
// busy() to clear before it reads what a command left.
std::string userMessage(std::string_view contentJson) {
  return R"({"type":"user","message":{"role":"user","content":)" + std::string(contentJson) + "}}\n";
}

// The text is chosen by the event's type and may leave fields out: the first case carries an issue
// and a repo that do not show. An unlisted type such as push falls back to the whole record, and
// text that is not JSON gives an empty type followed by the raw text.
TEST(FormatStreamJSONMessage, DisplayTextByEventType) {
  const struct {
    const char* record;
    const char* content;  // as JSON text
  } cases[] = {
      {R"({"event":"dispatch","intent":"fix <it> & ship","issue":4,"repo":"a/b"})",
       R"("[Dispatch] fix \u003cit\u003e \u0026 ship")"},
      {R"({"event":"dispatch","intent":"hi","matrix_room_id":"!r:x"})",
       R"("[Dispatch] hi\nMatrix room: !r:x")"},
      {R"({"event":"action_run","title":"CI","branch":"main","status":"failure"})",
       R"("[CI notification] CI on branch \"main\": failure")"},
      {R"({"event":"action_run","title":"CI","branch":"a\"b","status":"ok","run_url":"http://ci/1"})",
       R"("[CI notification] CI on branch \"a\\\"b\": ok\nhttp://ci/1")"},
      {R"({"event":"issue_comment","user":"ann","comment":"line1\nline2"})",
       R"("[Issue comment from ann]\nline1\nline2")"},
      {R"({"event":"matrix_message","user":"@a:x","comment":"yo","matrix_room_id":"!r:x"})",
       R"("[Matrix message from @a:x]\nyo\nMatrix room: !r:x")"},
      {R"({"event":"pull_request_closed","status":"merged","title":"Add x"})", R"("[PR merged] Add x")"},
      {R"({"event":"push","ref":"main"})",
       R"("[Wakeup event: push]\n{\"event\":\"push\",\"ref\":\"main\"}")"},
      // A field of the wrong type is left empty; the others are still read.
      {R"({"event":"dispatch","intent":7,"matrix_room_id":"!r"})", R"("[Dispatch] \nMatrix room: !r")"},
      {"not json", R"("[Wakeup event: ]\nnot json")"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(formatStreamJSONMessage(parseEventRecord(c.record)), userMessage(c.content)) << c.record;
}

// A drain handed over whole.
std::vector<std::string> drain(pendingQueue& queue) {
  // A drain has two steps: beginDrain hands out the records with their keys, and finishDrain says
  // whether they arrived. Passing true removes them from the queue and opens the window in which
  // events already delivered are left out.
  auto drained = queue.beginDrain();
  queue.finishDrain(drained.keys, true);
  return drained.records;
}

TEST(PendingQueue, DrainOpensAWindowForEventsThatReachedTheAgent) {
  FakeClock clock(Clock::TimePoint{} + std::chrono::hours(1000));
  pendingQueue queue(std::chrono::minutes(10), [&] { return clock.now(); });
  // Marked as delivered, but no drain has opened a window yet, so it is queued all the same and
  // comes out five hours later.
  queue.Enqueue("1", true);
  clock.advance(std::chrono::hours(5));
  queue.Enqueue("2");
  EXPECT_EQ(drain(queue), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(drain(queue), std::vector<std::string>{});

  // The second drain above opened the window again: what the agent got stays out, what nobody took is kept.
  clock.advance(std::chrono::minutes(1));
  // One minute into the ten-minute window: the delivered event is left out, while the next one,
  // which reached nobody, is queued.
  queue.Enqueue("delivered", true);
  queue.Enqueue("nobody took it");
  clock.advance(std::chrono::minutes(9));
  // 1 + 9 minutes is exactly the limit, which still counts as inside the window.
  queue.Enqueue("delivered at exactly the limit", true);
  clock.advance(std::chrono::seconds(1));
  // One second past the limit the window is shut, so even a delivered event is queued again.
  queue.Enqueue("kept", true);
  clock.advance(std::chrono::hours(3));
  queue.Enqueue("kept too");
  EXPECT_EQ(drain(queue), (std::vector<std::string>{"nobody took it", "kept", "kept too"}));
}

TEST(PendingQueue, ADrainNotHandedOverLeavesTheEventsQueuedAndTheWindowShut) {
  FakeClock clock(Clock::TimePoint{} + std::chrono::hours(1000));
  pendingQueue queue(std::chrono::minutes(10), [&] { return clock.now(); });
  queue.Enqueue("1");
  auto lost = queue.beginDrain();
  EXPECT_EQ(lost.records, std::vector<std::string>{"1"});
  // The first drain still holds "1", so a second one started now must come back empty rather than
  // hand the event out twice.
  auto concurrent = queue.beginDrain();
  EXPECT_EQ(concurrent.records, std::vector<std::string>{}) << "a drain under way keeps its events";
  // Ending the empty drain must not release or drop what the other drain holds.
  queue.finishDrain(concurrent.keys, false);
  queue.Enqueue("2");
  // The failed drain gives "1" back ahead of "2", which was queued while the drain was under way.
  queue.finishDrain(lost.keys, false);
  queue.Enqueue("3", true);  // no window opened: still queued
  EXPECT_EQ(drain(queue), (std::vector<std::string>{"1", "2", "3"}));
}

TEST(PendingQueue, AJournalKeepsTheQueueAcrossARestart) {
  TempDir dir;
  FakeClock clock(Clock::TimePoint{} + std::chrono::hours(1000));
  const std::string path = dir.file("wakeup.log.pending");
  {
    // The first run lives in this block, so its queue and journal are destroyed before the path is
    // opened again and the second run knows just what the file holds.
    std::vector<pendingJournal::Entry> restored;
    auto journal = pendingJournal::open(path, restored);
    ASSERT_TRUE(journal) << journal.error().message();
    pendingQueue queue(
        std::chrono::minutes(10), [&] { return clock.now(); }, std::move(*journal));
    // The record has a line break inside it. The journal stores a byte count before each record,
    // so a break does not end the entry.
    queue.Enqueue("{\"a\":\n1}");
    queue.Enqueue("2");
    // This drain is confirmed, which takes the first two records out of the journal; they must not
    // come back after the restart.
    EXPECT_EQ(drain(queue).size(), 2u);
    queue.Enqueue("3");
    queue.Enqueue("4");
    (void)queue.beginDrain();  // never handed over: the process dies first
  }
  std::vector<pendingJournal::Entry> restored;
  auto journal = pendingJournal::open(path, restored);
  ASSERT_TRUE(journal);
  pendingQueue queue(
      std::chrono::minutes(10), [&] { return clock.now(); }, std::move(*journal));
  // Queued before restore on purpose: the restored "3" and "4" are older and must still come out
  // ahead of it.
  queue.Enqueue("5");
  queue.restore(restored);
  EXPECT_EQ(drain(queue), (std::vector<std::string>{"3", "4", "5"}));
}

TEST(PendingJournal, ATornLastEntryIsIgnoredAndTakenEntriesAreCompactedAway) {
  TempDir dir;
  const std::string path = dir.file("journal");
  // An entry is "add", an id, q or c for the kind, and a byte count, then the record on its own
  // line. Entry 1 has the 3 bytes of "a" with its quotes and is removed by "take 1". Entry 4
  // promises 10 bytes but only 5 follow, as when a write is cut off, so entries 2 and 3 are what
  // remains.
  testing::writeFile(path, "add 1 q 3\n\"a\"\nadd 2 c 1\nx\nadd 3 q 2\n{}\ntake 1\nadd 4 q 10\n{\"tor", 0600);
  std::vector<pendingJournal::Entry> restored;
  auto journal = pendingJournal::open(path, restored);
  ASSERT_TRUE(journal) << journal.error().message();
  ASSERT_EQ(restored.size(), 2u);
  EXPECT_EQ(restored[0].record, "x");
  EXPECT_EQ(restored[0].kind, pendingJournal::Kind::command);
  EXPECT_EQ(restored[1].record, "{}");
  // Opening has already rewritten the file: the taken entry, its take line and the torn tail are
  // gone.
  EXPECT_EQ(testing::readFile(path), "add 2 c 1\nx\nadd 3 q 2\n{}\n");

  std::vector<std::uint64_t> ids;
  for (int i = 0; i < 200; ++i) ids.push_back((*journal)->add(pendingJournal::Kind::queued, "{}"));
  // The torn entry also had id 4, but it was not read whole, so the number is free to be used
  // again.
  EXPECT_EQ(ids.front(), 4u) << "ids go on after the highest one read whole";
  (*journal)->take(ids);
  // The 200 added entries alone come to 2898 bytes, at 13 to 15 bytes each for ids 4 to 203. A
  // size below 2000 therefore shows that taking them shrank the file.
  EXPECT_LT(testing::readFile(path).size(), 2000u) << "taken entries stay in the file";
  (*journal)->add(pendingJournal::Kind::queued, "[1]");
  // Lets go of the journal before the same path is opened a second time.
  journal->reset();
  pendingJournal::open(path, restored).value();
  // Entries 2 and 3 plus the new one. The vector still held two entries from the first open, so
  // open replaces its contents rather than adding to them.
  ASSERT_EQ(restored.size(), 3u);
  EXPECT_EQ(restored[2].record, "[1]");
}

TEST(PendingJournal, RefusesASymbolicLinkInItsPlace) {
  TempDir dir;
  // The target is an ordinary empty file with owner-only access, which leaves the link itself as
  // the reason for the refusal.
  testing::writeFile(dir.file("target"), "", 0600);
  ASSERT_EQ(::symlink(dir.file("target").c_str(), dir.file("journal").c_str()), 0);
  std::vector<pendingJournal::Entry> restored;
  auto journal = pendingJournal::open(dir.file("journal"), restored);
  ASSERT_FALSE(journal);
  EXPECT_TRUE(journal.error().message().starts_with("opening pending journal " + dir.file("journal") + ": "))
      << journal.error().message();
}

// Gives each test its own FIFO. A test plays the session by opening the reading end, and decides
// by when it reads whether the session looks alive, absent or stuck.
class EventPipe : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0); }
  // Opens the FIFO for reading without waiting for a writer.
  int openReader() { return ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); }
  std::string readAvailable(int fd) {
    std::string out;
    char buffer[4096];
    // The descriptor does not block, so the loop ends both when the pipe is empty for now (-1) and
    // when no writer is left (0). The result may be just part of what is coming, so callers that
    // wait for more add up several calls.
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
    return out;
  }

  TempDir dir;
  // Must stay below dir, since members are initialised in the order they are declared and this one
  // uses it.
  std::string fifo = dir.file("events.fifo");
};

// A router whose diagnostics are collected.
struct RouterUnderTest {
  explicit RouterUnderTest(std::string pipe, std::string command)
      : router(std::move(pipe), std::move(command), [this](std::string_view line) {
          // A command's failure is reported while the test thread may be reading, so both sides
          // take the lock.
          std::lock_guard lock(mu);
          lines += line;
        }) {}
  std::string diagnostics() {
    std::lock_guard lock(mu);
    return lines;
  }
  routeOutcome route(const std::string& record) { return router.route(parseEventRecord(record)); }
  std::mutex mu;
  std::string lines;
  // Declared last so that it is destroyed first: its diagnostics callback uses mu and lines, which
  // have to outlive it.
  dispatchRouter router;
};

TEST_F(EventPipe, WritesOneLineOnlyWhenAReaderIsThere) {
  const std::string record = R"({"event":"issue_comment","user":"u","comment":"c"})";
  // The FIFO exists but nobody has it open for reading, so the event is reported as undelivered
  // instead of holding the caller until a reader comes.
  EXPECT_EQ(RouterUnderTest(fifo, "").route(record), routeOutcome::none);
  EXPECT_EQ(RouterUnderTest(dir.file("missing"), "").route(record), routeOutcome::none);
  EXPECT_NE(::access(dir.file("missing").c_str(), F_OK), 0) << "the path must not be created";

  int reader = openReader();
  ASSERT_GE(reader, 0);
  RouterUnderTest r(fifo, "");
  EXPECT_EQ(r.route(record), routeOutcome::session);
  EXPECT_EQ(r.route(record), routeOutcome::session);
  // Both lines are still in the pipe, in order, although the router was called twice before the
  // first read.
  EXPECT_EQ(readAvailable(reader), formatStreamJSONMessage(parseEventRecord(record)) + formatStreamJSONMessage(parseEventRecord(record)));
  EXPECT_EQ(r.diagnostics(), "");
  ::close(reader);
}

TEST_F(EventPipe, DeliveredWorkDoesNotStartTheCommand) {
  std::string marker = dir.file("ran");
  RouterUnderTest r(fifo, "touch " + marker);
  int reader = openReader();
  ASSERT_GE(reader, 0);
  const std::string record = R"({"event":"dispatch","intent":"go"})";
  EXPECT_EQ(r.route(record), routeOutcome::session);
  EXPECT_EQ(readAvailable(reader), formatStreamJSONMessage(parseEventRecord(record)));
  // Checked without waiting: a started command makes the router busy before route returns, so a
  // false here means none was started.
  EXPECT_FALSE(r.router.busy());
  EXPECT_NE(::access(marker.c_str(), F_OK), 0);
  ::close(reader);
}

// A session that stopped reading: work goes to the command, and nothing of it reaches the session when it
// reads again.
TEST_F(EventPipe, AFullPipeTimesOutAndTheEventNeverArrivesLater) {
  int reader = openReader();
  ASSERT_GE(reader, 0);
  // Has to come after the reader, because a non-blocking open for writing fails on a FIFO that
  // nobody reads. Non-blocking also makes the loop below stop with an error at a full pipe instead
  // of hanging.
  int filler = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(filler, 0);
  std::string block(4096, 'x');
  while (::write(filler, block.data(), block.size()) > 0) {
  }
  std::string marker = dir.file("ran");
  RouterUnderTest r(fifo, "touch " + marker);
  // A reader is connected but the pipe has no room, so the write runs into its time limit and the
  // work falls through to the command.
  EXPECT_EQ(r.route(R"({"event":"dispatch","intent":"d0"})"), routeOutcome::command);
  EXPECT_EQ(r.diagnostics(), "event pipe write timed out — treating as no reader\n");
  EXPECT_TRUE(waitUntil([&] { return ::access(marker.c_str(), F_OK) == 0; }));

  std::string received;
  ASSERT_TRUE(waitUntil([&] {
    received += readAvailable(reader);
    // A Linux pipe holds 65536 bytes by default, or 16 blocks of filler, so 60000 bytes received
    // means that there is room again for a late write.
    return received.size() >= 60000;
  }));
  ::close(filler);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // room for a late writer to show itself
  received += readAvailable(reader);
  // The filler is made of 'x' alone, so "d0" could come from nowhere but the timed-out event.
  EXPECT_EQ(received.find("d0"), std::string::npos) << "the timed-out line reached the session";
  ::close(reader);
}

// Lines far above the pipe's atomic write size, more of them than the pipe holds, sent side by side
// while the session does not read: the pipe takes what fits, every line it took arrives whole, and the
// others are given up at once rather than each holding a task.
TEST_F(EventPipe, LongLinesSideBySideArriveWholeOrNotAtAll) {
  int reader = openReader();
  ASSERT_GE(reader, 0);
  RouterUnderTest r(fifo, "");
  std::vector<std::string> records;
  // Sixteen records, each filled with its own letter from 'a' to 'p', so that a line mixed from
  // two senders matches neither of them.
  for (char fill = 'a'; fill < 'a' + 16; ++fill)
    records.push_back(R"({"event":"issue_comment","user":"u","comment":")" + std::string(20000, fill) +
                      "\"}");
  std::mutex mu;
  std::vector<std::string> delivered;
  std::vector<std::thread> senders;
  const auto started = std::chrono::steady_clock::now();
  for (const auto& record : records)
    senders.emplace_back([&] {
      if (r.route(record) != routeOutcome::session) return;
      std::lock_guard lock(mu);
      delivered.push_back(formatStreamJSONMessage(parseEventRecord(record)));
    });
  // With the senders joined, delivered can be read below without the lock.
  for (auto& sender : senders) sender.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  // A line is a little over 20000 bytes, so three fit into a 65536-byte pipe and a fourth does
  // not. At least three must get through, and sixteen cannot.
  ASSERT_GE(delivered.size(), 3u);
  ASSERT_LT(delivered.size(), 16u);

  std::string received;
  ASSERT_TRUE(waitUntil([&] {
    received += readAvailable(reader);
    // Line breaks inside the text are escaped in the JSON, so each message has one real '\n' and
    // counting them counts the messages.
    return std::count(received.begin(), received.end(), '\n') == static_cast<long>(delivered.size());
  }));
  // Leaves time for a line whose sender was told it had failed; it would then appear in the
  // comparison as one too many.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  received += readAvailable(reader);
  ::close(reader);
  std::vector<std::string> got;
  for (size_t start = 0, end; (end = received.find('\n', start)) != std::string::npos; start = end + 1)
    got.push_back(received.substr(start, end + 1 - start));
  // Senders reach the pipe and the delivered list in different orders, so both sides are sorted
  // before they are compared.
  std::sort(got.begin(), got.end());
  std::sort(delivered.begin(), delivered.end());
  EXPECT_TRUE(got == delivered) << "lines were mixed, cut, or arrived without being counted";
}

TEST(DispatchRouter, OnDispatchGetsTheEventThroughEnvironmentAndStdin) {
  TempDir dir;
  std::string out = dir.file("out");
  // Writes the sorted DISPATCH_ variables first and then copies standard input, so one file shows
  // both ways the event is passed.
  RouterUnderTest r("", "{ env | grep ^DISPATCH_ | sort; cat; } > " + out);
  const std::string record =
      R"({"event":"dispatch","comment":"from comment","user":"ann","repo":"o/r","slot_name":"korva-slot-2",)"
      R"("matrix_room_id":"!r:x","dispatcher_url":"http://d:1"})";
  EXPECT_EQ(r.route(record), routeOutcome::command);
  ASSERT_TRUE(waitUntil([&] { return !r.router.busy(); }));
  // The record has no intent, so the comment takes its place, and no issue, which reads as 0. The
  // record follows byte for byte, with no line break added.
  EXPECT_EQ(testing::readFile(out),
            "DISPATCH_DISPATCHER_URL=http://d:1\n"
            "DISPATCH_INTENT=from comment\n"
            "DISPATCH_ISSUE=0\n"
            "DISPATCH_MATRIX_ROOM_ID=!r:x\n"
            "DISPATCH_REPO=o/r\n"
            "DISPATCH_SENDER=ann\n"
            "DISPATCH_SLOT=korva-slot-2\n" +
                record);
  EXPECT_EQ(r.diagnostics(), "");
}

TEST(DispatchRouter, IntentWinsOverCommentAndAWrongTypeReadsAsZero) {
  TempDir dir;
  std::string out = dir.file("out");
  RouterUnderTest r("", "echo \"$DISPATCH_INTENT|$DISPATCH_ISSUE|$DISPATCH_REPO\" > " + out);
  // The issue is the string "12" rather than a number, so it reads as 0 and is not converted. The
  // repo after it is still read.
  r.route(R"({"event":"matrix_message","intent":"do it","comment":"c","issue":"12","repo":"o/r"})");
  ASSERT_TRUE(waitUntil([&] { return !r.router.busy(); }));
  EXPECT_EQ(testing::readFile(out), "do it|0|o/r\n");
}

// An on-dispatch command that notes its intent and then holds until the test writes `release`. It also
// ends once the test's directory is gone: a test that fails early must leave no command running, which
// would hold the test's inherited output open and keep the runner waiting.
std::string noteAndHold(const TempDir& dir, const std::string& runs, const std::string& release) {
  // Appending with >> makes the file a list of the runs in the order they started.
  return "echo \"$DISPATCH_INTENT\" >> " + runs + "; until [ -e " + release + " ] || [ ! -d " + dir.path() +
         " ]; do sleep 0.01; done";
}

TEST(DispatchRouter, WorkArrivingWhileTheCommandRunsWaitsItsTurnInOrder) {
  TempDir dir;
  std::string release = dir.file("release");
  std::string runs = dir.file("runs");
  RouterUnderTest r("", noteAndHold(dir, runs, release));
  // Comments and CI results are offered to a session but do not start the command, so without a
  // pipe nothing takes them.
  EXPECT_EQ(r.route(R"({"event":"issue_comment"})"), routeOutcome::none);
  EXPECT_EQ(r.route(R"({"event":"action_run"})"), routeOutcome::none);
  EXPECT_FALSE(r.router.busy());

  EXPECT_EQ(r.route(R"({"event":"dispatch","intent":"a"})"), routeOutcome::command);
  EXPECT_TRUE(r.router.busy());
  EXPECT_EQ(r.route(R"({"event":"dispatch","intent":"b"})"), routeOutcome::command);
  EXPECT_EQ(r.route(R"({"event":"matrix_message","comment":"c"})"), routeOutcome::command);
  // "a" is running and does not count against the backlog. "b" and "c" fill two places and this
  // loop the rest, so the next piece of work is one too many.
  for (size_t i = 2; i < kOnDispatchBacklog; ++i) r.route(R"({"event":"dispatch","intent":"filler"})");
  EXPECT_EQ(r.diagnostics(), "");
  EXPECT_EQ(r.route(R"({"event":"dispatch","intent":"beyond"})"), routeOutcome::none);
  EXPECT_EQ(r.diagnostics(), "dispatch received but on-dispatch already running — skipping\n");
  testing::writeFile(release, "");
  // The whole backlog runs one command after another, hence the longer limit.
  ASSERT_TRUE(waitUntil([&] { return !r.router.busy(); }, std::chrono::seconds(60)));

  std::string want = "a\nb\nc\n";
  for (size_t i = 2; i < kOnDispatchBacklog; ++i) want += "filler\n";
  // "beyond" is absent: work refused at a full backlog is dropped, not run later.
  EXPECT_EQ(testing::readFile(runs), want);
}

TEST(DispatchRouter, WaitingWorkSurvivesARestartThroughTheJournal) {
  TempDir dir;
  std::string release = dir.file("release");
  std::string runs = dir.file("runs");
  const std::string command = noteAndHold(dir, runs, release);
  const std::string path = dir.file("journal");
  {
    std::vector<pendingJournal::Entry> restored;
    std::shared_ptr<pendingJournal> journal = pendingJournal::open(path, restored).value();
    dispatchRouter router(
        "", command, [](std::string_view) {}, journal);
    router.route(parseEventRecord(R"({"event":"dispatch","intent":"a"})"));
    router.route(parseEventRecord(R"({"event":"dispatch","intent":"b"})"));
    router.route(parseEventRecord(R"({"event":"dispatch","intent":"c"})"));
  }  // the listener dies while "a" runs
  // The file appears once "a" has noted its intent. Waiting for it before the journal is reopened
  // makes sure that "a" had really started.
  ASSERT_TRUE(waitUntil([&] { return ::access(runs.c_str(), F_OK) == 0; }));
  testing::writeFile(release, "");
  std::vector<pendingJournal::Entry> restored;
  std::shared_ptr<pendingJournal> journal = pendingJournal::open(path, restored).value();
  RouterUnderTest r("", command);
  r.router.resume(restored);
  // "a" is listed once, so work already started is not run again from the journal, while the
  // waiting "b" and "c" follow in their old order.
  ASSERT_TRUE(waitUntil([&] { return testing::readFile(runs) == "a\nb\nc\n"; }, std::chrono::seconds(60)))
      << testing::readFile(runs);
  ASSERT_TRUE(waitUntil([&] { return !r.router.busy(); }));
}

TEST(DispatchRouter, AFailingCommandIsReportedAndClearsRunning) {
  RouterUnderTest r("", "exit 2");
  r.route(R"({"event":"dispatch"})");
  ASSERT_TRUE(waitUntil([&] { return !r.router.busy(); }));
  // Read as soon as busy() is false, so the router has to report the failure before it clears the
  // running state.
  EXPECT_EQ(r.diagnostics(), "on-dispatch script failed: exit status 2\n");
}

TEST(DispatchRouter, ACommandWhoseTaskCannotStartIsReportedAndBlocksNothing) {
  TempDir dir;
  std::string marker = dir.file("ran");
  RouterUnderTest r("", "touch " + marker);
  bool threw = false;
  {
    ThreadCreationFailure noThreads;
    // Threads cannot be started while noThreads is in scope. The exception is caught and noted so
    // that the test can go on to check the state route left behind.
    try {
      EXPECT_EQ(r.route(R"({"event":"dispatch"})"), routeOutcome::none);
    } catch (...) {
      threw = true;
    }
  }
  EXPECT_FALSE(threw);
  EXPECT_FALSE(r.router.busy());
  EXPECT_TRUE(r.diagnostics().starts_with("on-dispatch script failed: starting it: ")) << r.diagnostics();

  // Threads work again here, and the same router must start the command: the failed start may not
  // leave it marked as running.
  r.route(R"({"event":"dispatch"})");
  EXPECT_TRUE(waitUntil([&] { return ::access(marker.c_str(), F_OK) == 0; }));
  ASSERT_TRUE(waitUntil([&] { return !r.router.busy(); }));
}

TEST(DispatchRouter, NothingConfiguredDoesNothing) {
  RouterUnderTest r("", "");
  EXPECT_EQ(r.route(R"({"event":"dispatch"})"), routeOutcome::none);
  EXPECT_FALSE(r.router.busy());
  EXPECT_EQ(r.diagnostics(), "");
}

}  // namespace
}  // namespace korva::agent
