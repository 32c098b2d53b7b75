// The thought stream: line cleaning, display events and the follower.
#include "agent/thoughts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "support/temp_dir.h"
#include "support/wait.h"

namespace korva::agent {
namespace {

using testing::TempDir;
using testing::waitUntil;

// Checks how an agent's transcript becomes a stream for an observer: escape codes are removed from
// a line, a JSON line turns into at most one display event, and a follower sends these events as
// the file grows. The first two tests are tables for plain functions. The others run tailThoughts
// on a thread of its own, append to a real file and look at what a recording sink has received.
// Timings are passed in to keep waits short, and the follower ends when the sink says that its
// observer has gone.
TEST(StripANSI, RemovesCarriageReturnsAndEscapes) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "plain"},
      {"a\r\nb\r", "a\nb"},
      {"\x1b[1;32m{\"a\":1}\x1b[0m", "{\"a\":1}"},
      {"\x1b[?25lx", "x"},  // private marker, then the final byte
      {"\x1b[Kx", "x"},     // no parameters
      {"\x1b"
       "7x",
       "x"},                      // two-byte escape
      {"x\x1b", "x"},             // a trailing escape ends the text
      {"x\x1b[", "x"},            // a sequence cut short
      {"\x1b[1 qrest", "qrest"},  // an intermediate byte is taken as the final one
      {"\x1b[38;5;2mgreen", "green"},
  };
  for (const auto& c : cases) EXPECT_EQ(stripANSI(c.in), c.out) << c.in;
}

// The keys of an event come out in alphabetical order and '<' is escaped, whatever the input
// looked like. A missing content becomes null if the line still has a message object or is a tool
// line; an assistant line without a message gives no event.
TEST(FormatThoughtEvent, OneDisplayEventPerKindOfLine) {
  const struct {
    const char* line;
    const char* event;  // "" for none
  } cases[] = {
      {R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"a<b"}]}})",
       R"({"content":[{"type":"text","text":"a\u003cb"}],"kind":"assistant"})"},
      {R"({"type":"user","message":{"content":"hi"}})", R"({"content":"hi","kind":"user"})"},
      {R"({"type":"user","message":{}})", R"({"content":null,"kind":"user"})"},
      {R"({"type":"assistant"})", ""},
      {R"({"type":"assistant","message":null})", ""},
      {R"({"type":"tool","tool_use_id":"t1","content":{"out":1},"is_error":true})",
       R"({"content":{"out":1},"is_error":true,"kind":"tool_result","tool_use_id":"t1"})"},
      {R"({"type":"tool"})", R"({"content":null,"is_error":false,"kind":"tool_result","tool_use_id":""})"},
      {R"({"type":"result","subtype":"success","result":"done","extra":1})",
       R"({"kind":"result","result":"done","subtype":"success"})"},
      {R"({"type":"system","subtype":"init","session_id":"s-1","tools":[]})",
       R"({"kind":"init","session_id":"s-1"})"},
      {R"({"type":"system","subtype":"other"})", ""},
      {R"({"type":"stream_event"})", ""},
      {R"([{"type":"result"}])", ""},
      {R"({"type":"result","is_error":"yes"})", ""},  // a wrong type spoils the line
      {"not json", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(formatThoughtEvent(c.line), c.event) << c.line;
}

// Collects the stream; the test says when the observer leaves.
class RecordingSink : public ThoughtSink {
 public:
  // Called on the follower's thread while the test reads text(), hence the lock. It reports
  // success even after leave(), so the follower learns of the departure through gone().
  bool send(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    text_ += bytes;
    return true;
  }
  bool gone() override { return gone_; }
  void leave() { gone_ = true; }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  // Searches what has arrived since the start, so text that came before the call counts too.
  bool waitFor(std::string_view wanted) {
    return waitUntil([&] { return text().find(wanted) != std::string::npos; });
  }

 private:
  std::mutex mu_;
  std::string text_;
  std::atomic<bool> gone_{false};
};

class TailThoughts : public ::testing::Test {
 protected:
  void start(const TailTiming& timing) {
    // The timing is copied into the thread, since the caller's temporary is gone before the
    // follower finishes.
    follower = std::thread([this, timing] {
      tailThoughts(sink, transcript, timing);
      finished = true;
    });
  }
  void TearDown() override {
    // Has to come first, because the follower runs until its observer leaves. The wait on finished
    // puts a limit on a follower that hangs, which join alone would not report. A test that does
    // not call start fails here.
    sink.leave();
    EXPECT_TRUE(waitUntil([&] { return finished.load(); })) << "the follower did not end";
    if (follower.joinable()) follower.join();
  }
  void append(std::string_view text) {
    // Creates the file if it is missing, and closes it on return so that the text is there for the
    // follower to read.
    std::ofstream file(transcript, std::ios::app | std::ios::binary);
    file << text;
  }

  TempDir dir;
  std::string transcript = dir.file("claude-korva-slot-1.log");
  RecordingSink sink;
  std::atomic<bool> finished{false};
  std::thread follower;
};

TEST_F(TailThoughts, WaitsForTheTranscriptThenSendsTheWholeFileAndNewLines) {
  start({.waitRetry = std::chrono::milliseconds(20), .readTick = std::chrono::milliseconds(100)});
  // Two waiting notes in a row show that the follower tries again while there is no file.
  ASSERT_TRUE(waitUntil([&] { return sink.text().starts_with(": waiting for session\n\n: waiting"); }));
  append("{\"type\":\"system\",\"subtype\":\"init\",\"session_id\":\"s\"}\nnoise\n");
  // Coloured and ended with \r\n: the line is JSON only after the escapes and the carriage return
  // are stripped.
  append("\x1b[1;32m{\"type\":\"result\",\"subtype\":\"ok\",\"result\":\"r\"}\x1b[0m\r\n");
  ASSERT_TRUE(sink.waitFor("\"result\":\"r\""));
  std::string text = sink.text();
  std::string afterWaiting = text.substr(text.find(": connected"));
  EXPECT_EQ(afterWaiting,
            ": connected\n\n"
            "data: {\"kind\":\"init\",\"session_id\":\"s\"}\n\n"
            "data: {\"kind\":\"result\",\"result\":\"r\",\"subtype\":\"ok\"}\n\n");
  // The note is 23 characters long, so stepping by its length checks that nothing but whole notes
  // came before the connection.
  for (size_t at = 0; at < text.find(": connected"); at += std::string(": waiting for session\n\n").size())
    EXPECT_EQ(text.substr(at, 23), ": waiting for session\n\n");
}

size_t countOf(const std::string& text, std::string_view piece) {
  size_t count = 0;
  // Moves on by the length of the piece, so matches do not overlap.
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size()))
    ++count;
  return count;
}

std::string withoutKeepAlives(std::string text) {
  // Takes out the 4 characters of a keep-alive. ": connected" stays, because a letter follows its
  // space instead of a line break.
  for (size_t at; (at = text.find(": \n\n")) != std::string::npos;) text.erase(at, 4);
  return text;
}

TEST_F(TailThoughts, ALineWrittenInTwoPiecesIsSentOnceWhole) {
  // Written before the start, so the follower connects at once and sends no waiting note.
  append("{\"type\":\"user\",\"message\":{\"content\":\"before\"}}\n");
  start({.keepAlive = std::chrono::milliseconds(30)});
  ASSERT_TRUE(sink.waitFor("before"));
  append("{\"type\":\"user\",\"mess");
  // Each keep-alive is followed by a read, so two more of them mean the half line has been read.
  size_t keepAlives = countOf(sink.text(), ": \n\n");
  ASSERT_TRUE(waitUntil([&] { return countOf(sink.text(), ": \n\n") >= keepAlives + 2; }));
  append("age\":{\"content\":\"after\"}}\n");
  ASSERT_TRUE(sink.waitFor("after"));
  // How many keep-alives arrive depends on timing, so they are removed before the exact
  // comparison.
  EXPECT_EQ(withoutKeepAlives(sink.text()),
            ": connected\n\n"
            "data: {\"content\":\"before\",\"kind\":\"user\"}\n\n"
            "data: {\"content\":\"after\",\"kind\":\"user\"}\n\n");
}

TEST_F(TailThoughts, KeepAlivesWhileIdle) {
  // Writes nothing but creates the file, which gives the follower something to connect to and no
  // line to send.
  append("");
  start({.keepAlive = std::chrono::milliseconds(50)});
  ASSERT_TRUE(sink.waitFor(": \n\n: \n\n"));
  EXPECT_TRUE(sink.text().starts_with(": connected\n\n: \n\n"));
}

TEST_F(TailThoughts, EndsWhenTheObserverLeavesWhileWaiting) {
  start({});
  // Makes sure the follower is already in its waiting loop when the observer leaves.
  ASSERT_TRUE(sink.waitFor(": waiting for session\n\n"));
  // TearDown checks that the follower ends once the observer has gone, well before the 2 s retry.
}

}  // namespace
}  // namespace korva::agent
