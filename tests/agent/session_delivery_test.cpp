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

std::string userMessage(std::string_view contentJson) {
  return R"({"type":"user","message":{"role":"user","content":)" + std::string(contentJson) + "}}\n";
}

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
    EXPECT_EQ(formatStreamJSONMessage(c.record), userMessage(c.content)) << c.record;
}

TEST(PendingQueue, DrainOpensAWindowMeasuredFromTheDrain) {
  FakeClock clock(Clock::TimePoint{} + std::chrono::hours(1000));
  pendingQueue queue(std::chrono::minutes(10), [&] { return clock.now(); });
  queue.Enqueue("1");
  clock.advance(std::chrono::hours(5));
  queue.Enqueue("2");
  EXPECT_EQ(queue.Drain(), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(queue.Drain(), std::vector<std::string>{});

  // The second drain above opened the window again.
  clock.advance(std::chrono::minutes(1));
  queue.Enqueue("dropped");
  clock.advance(std::chrono::minutes(9));
  queue.Enqueue("dropped at exactly the limit");
  clock.advance(std::chrono::seconds(1));
  queue.Enqueue("kept");
  clock.advance(std::chrono::hours(3));
  queue.Enqueue("kept too");
  EXPECT_EQ(queue.Drain(), (std::vector<std::string>{"kept", "kept too"}));
}

class EventPipe : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0); }
  // Opens the FIFO for reading without waiting for a writer.
  int openReader() { return ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); }
  std::string readAvailable(int fd) {
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
    return out;
  }

  TempDir dir;
  std::string fifo = dir.file("events.fifo");
};

TEST_F(EventPipe, WritesOneLineOnlyWhenAReaderIsThere) {
  const std::string record = R"({"event":"issue_comment","user":"u","comment":"c"})";
  EXPECT_FALSE(tryWriteEventPipe(fifo, record));
  EXPECT_FALSE(tryWriteEventPipe("", record));
  EXPECT_FALSE(tryWriteEventPipe(dir.file("missing"), record));
  EXPECT_NE(::access(dir.file("missing").c_str(), F_OK), 0) << "the path must not be created";

  int reader = openReader();
  ASSERT_GE(reader, 0);
  EXPECT_TRUE(tryWriteEventPipe(fifo, record));
  EXPECT_TRUE(tryWriteEventPipe(fifo, record));
  EXPECT_EQ(readAvailable(reader), formatStreamJSONMessage(record) + formatStreamJSONMessage(record));
  ::close(reader);
}

// A router whose diagnostics are collected.
struct RouterUnderTest {
  explicit RouterUnderTest(std::string pipe, std::string command)
      : router(std::move(pipe), std::move(command), [this](std::string_view line) {
          std::lock_guard lock(mu);
          lines += line;
        }) {}
  std::string diagnostics() {
    std::lock_guard lock(mu);
    return lines;
  }
  std::mutex mu;
  std::string lines;
  dispatchRouter router;
};

TEST_F(EventPipe, DeliveredWorkDoesNotStartTheCommand) {
  std::string marker = dir.file("ran");
  RouterUnderTest r(fifo, "touch " + marker);
  int reader = openReader();
  ASSERT_GE(reader, 0);
  const std::string record = R"({"event":"dispatch","intent":"go"})";
  r.router.route("dispatch", record);
  EXPECT_EQ(readAvailable(reader), formatStreamJSONMessage(record));
  EXPECT_FALSE(r.router.busy());
  EXPECT_NE(::access(marker.c_str(), F_OK), 0);
  ::close(reader);
}

TEST_F(EventPipe, AFullPipeTimesOutAndCountsAsNoReader) {
  int reader = openReader();
  ASSERT_GE(reader, 0);
  // Fill the pipe so that the next blocking write cannot finish.
  int filler = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(filler, 0);
  std::string block(4096, 'x');
  while (::write(filler, block.data(), block.size()) > 0) {
  }
  std::string marker = dir.file("ran");
  RouterUnderTest r(fifo, "touch " + marker);
  r.router.route("dispatch", R"({"event":"dispatch"})");
  EXPECT_EQ(r.diagnostics(), "event pipe write timed out — treating as no reader\n");
  EXPECT_TRUE(waitUntil([&] { return ::access(marker.c_str(), F_OK) == 0; }));
  // Unblock the late writer so that its task ends.
  readAvailable(reader);
  ::close(filler);
  ::close(reader);
}

TEST_F(EventPipe, LongLinesWrittenSideBySideArriveWhole) {
  int reader = openReader();
  ASSERT_GE(reader, 0);
  RouterUnderTest r(fifo, "");
  // Lines far above the pipe's atomic write size, more of them than the pipe holds: writers block
  // half-way until the session reads.
  std::vector<std::string> records;
  for (char fill = 'a'; fill < 'a' + 16; ++fill)
    records.push_back(R"({"event":"issue_comment","user":"u","comment":")" + std::string(20000, fill) +
                      "\"}");
  std::vector<std::thread> senders;
  for (const auto& record : records)
    senders.emplace_back([&r, &record] { r.router.route("issue_comment", record); });
  for (auto& sender : senders) sender.join();

  std::string received;
  ASSERT_TRUE(waitUntil([&] {
    received += readAvailable(reader);
    return std::count(received.begin(), received.end(), '\n') == 16;
  }));
  ::close(reader);
  std::vector<std::string> want;
  for (const auto& record : records) want.push_back(formatStreamJSONMessage(record));
  std::vector<std::string> got;
  for (size_t start = 0, end; (end = received.find('\n', start)) != std::string::npos; start = end + 1)
    got.push_back(received.substr(start, end + 1 - start));
  std::sort(got.begin(), got.end());
  EXPECT_TRUE(got == want) << "lines were mixed";
}

TEST(DispatchRouter, OnDispatchGetsTheEventThroughEnvironmentAndStdin) {
  TempDir dir;
  std::string out = dir.file("out");
  RouterUnderTest r("", "{ env | grep ^DISPATCH_ | sort; cat; } > " + out);
  const std::string record =
      R"({"event":"dispatch","comment":"from comment","user":"ann","repo":"o/r","slot_name":"korva-slot-2",)"
      R"("matrix_room_id":"!r:x","dispatcher_url":"http://d:1"})";
  r.router.route("dispatch", record);
  ASSERT_TRUE(waitUntil([&] { return !r.router.busy(); }));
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
  r.router.route("matrix_message", R"({"intent":"do it","comment":"c","issue":"12","repo":"o/r"})");
  ASSERT_TRUE(waitUntil([&] { return !r.router.busy(); }));
  EXPECT_EQ(testing::readFile(out), "do it|0|o/r\n");
}

TEST(DispatchRouter, OneCommandAtATimeAndOnlyForWork) {
  TempDir dir;
  std::string release = dir.file("release");
  std::string count = dir.file("count");
  RouterUnderTest r("", "echo run >> " + count + "; while [ ! -e " + release + " ]; do sleep 0.01; done");
  r.router.route("issue_comment", "{}");
  r.router.route("action_run", "{}");
  EXPECT_FALSE(r.router.busy());

  r.router.route("dispatch", "{}");
  EXPECT_TRUE(r.router.busy());
  r.router.route("dispatch", "{}");
  r.router.route("matrix_message", "{}");
  EXPECT_EQ(r.diagnostics(),
            "dispatch received but on-dispatch already running — skipping\n"
            "matrix_message received but on-dispatch already running — skipping\n");
  testing::writeFile(release, "");
  ASSERT_TRUE(waitUntil([&] { return !r.router.busy(); }));

  r.router.route("dispatch", "{}");
  ASSERT_TRUE(waitUntil([&] { return !r.router.busy(); }));
  EXPECT_EQ(testing::readFile(count), "run\nrun\n");
}

TEST(DispatchRouter, AFailingCommandIsReportedAndClearsRunning) {
  RouterUnderTest r("", "exit 2");
  r.router.route("dispatch", "{}");
  ASSERT_TRUE(waitUntil([&] { return !r.router.busy(); }));
  EXPECT_EQ(r.diagnostics(), "on-dispatch script failed: exit status 2\n");
}

TEST(DispatchRouter, ACommandWhoseTaskCannotStartIsReportedAndBlocksNothing) {
  TempDir dir;
  std::string marker = dir.file("ran");
  RouterUnderTest r("", "touch " + marker);
  bool threw = false;
  {
    ThreadCreationFailure noThreads;
    try {
      r.router.route("dispatch", "{}");
    } catch (...) {
      threw = true;
    }
  }
  EXPECT_FALSE(threw);
  EXPECT_FALSE(r.router.busy());
  EXPECT_TRUE(r.diagnostics().starts_with("on-dispatch script failed: starting it: ")) << r.diagnostics();

  r.router.route("dispatch", "{}");
  EXPECT_TRUE(waitUntil([&] { return ::access(marker.c_str(), F_OK) == 0; }));
  ASSERT_TRUE(waitUntil([&] { return !r.router.busy(); }));
}

TEST(DispatchRouter, NothingConfiguredDoesNothing) {
  RouterUnderTest r("", "");
  r.router.route("dispatch", "{}");
  EXPECT_FALSE(r.router.busy());
  EXPECT_EQ(r.diagnostics(), "");
}

}  // namespace
}  // namespace korva::agent
