/*
 * Checks the two log line formats, the sink that receives finished lines, and the default output
 * under load. The fixture pins the process to one time zone, so the formatters can be given a
 * fixed instant and compared with literal text. Calls that read the real clock are compared by
 * shape instead. The sink and standard error belong to the whole process, so a test that replaces
 * either one puts it back before it looks at what was captured.
 */
#include "base/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace korva {
namespace {

using namespace std::chrono;

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) savedTz_ = tz;
    // POSIX writes offsets with the sign reversed: "-2" means two hours ahead of UTC, and the name
    // in angle brackets is only a label. A zone rule spelled out like this needs no time zone
    // database.
    setenv("TZ", "<+02>-2", 1);
    tzset();
  }
  void TearDown() override {
    if (savedTz_.empty())
      unsetenv("TZ");
    else
      setenv("TZ", savedTz_.c_str(), 1);
    // Changing the variable alone is not enough: tzset makes the C library read it again.
    tzset();
  }

 private:
  std::string savedTz_;
};

TEST_F(LogTest, PrefixesLocalDateAndTimeAndEndsTheLine) {
  // 22:04:09.75 UTC on 5 March is 00:04:09 on 6 March two hours east, so a missing conversion
  // shows in the date as well. The text format drops the 750ms.
  const auto at =
      time_point_cast<Clock::TimePoint::duration>(sys_days{2024y / 3 / 5} + 22h + 4min + 9s + 750ms);
  EXPECT_EQ(formatLogLine(at, "dispatcher: listening on :18081"),
            "2024/03/06 00:04:09 dispatcher: listening on :18081\n");
  // A line break already at the end of the message serves as the end of the line and is not
  // doubled.
  EXPECT_EQ(formatLogLine(at, "already ended\n"), "2024/03/06 00:04:09 already ended\n");
  EXPECT_EQ(formatLogLine(at, ""), "2024/03/06 00:04:09 \n");
  // A value with a line break or an escape sequence cannot forge a line or rewrite the terminal.
  EXPECT_EQ(formatLogLine(at, "repo=a\n2024/03/06 00:04:09 dispatcher: slot slot-1 marked free"),
            "2024/03/06 00:04:09 repo=a^J2024/03/06 00:04:09 dispatcher: slot slot-1 marked free\n");
  // Of the two closing line breaks the last one ends the line and the other is shown as ^J.
  // U+009B, the one-character form of ESC [, comes out as ^[[.
  EXPECT_EQ(formatLogLine(at, "user=\x1b[2K\r\u009bx\n\n"), "2024/03/06 00:04:09 user=^[[2K^M^[[x^J\n");
}

TEST_F(LogTest, SinkReceivesFormattedLines) {
  std::vector<std::string> lines;
  // The sink holds a reference to the local vector, so the previous sink must be back in place
  // before this test returns.
  const LogSink previous = setLogSink([&](std::string_view line) { lines.emplace_back(line); });
  logf("matrix sync: {} after {}", "retrying", 5);
  logLine("plain");
  setLogSink(previous);

  ASSERT_EQ(lines.size(), 2u);
  // These lines carry the current time, so only the shape of the prefix can be checked.
  const std::regex prefix(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  EXPECT_TRUE(std::regex_search(lines[0], prefix));
  EXPECT_TRUE(lines[0].ends_with(" matrix sync: retrying after 5\n")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(" plain\n")) << lines[1];
}

TEST_F(LogTest, JsonLinesCarryLevelMessageAndTheFieldsOfTheOpenScopes) {
  const auto at =
      time_point_cast<Clock::TimePoint::duration>(sys_days{2024y / 3 / 5} + 22h + 4min + 9s + 750ms);
  // JSON time is in UTC despite the fixture's zone, and keeps the fraction without trailing zeros:
  // 750ms becomes .75.
  const std::string time = R"({"time":"2024-03-05T22:04:09.75Z",)";
  struct Case {
    std::string message;
    std::string expected;  // after the time
  };
  // The level is derived from the text. "warning: " counts at the very start or after "dispatcher:
  // ", but not after "said: ", where it is part of quoted words.
  const Case outside[] = {
      {"dispatcher: listening on :18081\n", R"("level":"info","msg":"dispatcher: listening on :18081"})"},
      {"dispatcher: warning: KORVA_EVENT_TOKEN not set",
       R"("level":"warning","msg":"dispatcher: warning: KORVA_EVENT_TOKEN not set"})"},
      {"warning: deregister failed: x", R"("level":"warning","msg":"warning: deregister failed: x"})"},
      {"slot korva-slot-1 said: warning: x", R"("level":"info","msg":"slot korva-slot-1 said: warning: x"})"},
      // A value with a line break or a quote stays inside its string: one line, one object.
      {"repo=a\n{\"level\":\"x\"}", R"("level":"info","msg":"repo=a\n{\"level\":\"x\"}"})"},
  };
  for (const Case& c : outside)
    EXPECT_EQ(formatJsonLogLine(at, c.message), time + c.expected + "\n") << c.message;

  {
    // The empty "issue" value is left out of the expected lines.
    const LogScope event{{"delivery", "d-1"}, {"repo", "o/r"}, {"issue", ""}};
    {
      // The inner "repo" replaces the outer value but keeps its place before "slot", so the key
      // appears once. When this block ends, "o/r" is visible again.
      const LogScope slot{{"slot", "korva-slot-1"}, {"repo", "o/other"}};
      EXPECT_EQ(
          formatJsonLogLine(at, "assigned"),
          time +
              R"("level":"info","msg":"assigned","delivery":"d-1","repo":"o/other","slot":"korva-slot-1"})" +
              "\n");
    }
    EXPECT_EQ(formatJsonLogLine(at, "queued"),
              time + R"("level":"info","msg":"queued","delivery":"d-1","repo":"o/r"})" + "\n");
    // The text format does not show them.
    EXPECT_EQ(formatLogLine(at, "queued"), "2024/03/06 00:04:09 queued\n");
  }
  EXPECT_EQ(formatJsonLogLine(at, "after"), time + R"("level":"info","msg":"after"})" + "\n");
}

TEST_F(LogTest, TheFormatIsChosenByName) {
  EXPECT_EQ(parseLogFormat("text"), LogFormat::text);
  EXPECT_EQ(parseLogFormat("json"), LogFormat::json);
  EXPECT_EQ(parseLogFormat("JSON").error().message(), R"(unknown log format "JSON": expected text or json)");
}

// With the default sink, lines written by many threads at once reach standard error whole.
TEST_F(LogTest, ConcurrentLinesStayWhole) {
  testing::TempDir dir;
  const std::string path = dir.file("stderr");
  // Text still buffered belongs to the real standard error, so it goes out before the descriptor
  // is redirected.
  std::fflush(stderr);
  const int saved = ::dup(STDERR_FILENO);
  FILE* capture = std::fopen(path.c_str(), "w");
  ASSERT_NE(capture, nullptr);
  ::dup2(::fileno(capture), STDERR_FILENO);

  const std::string payload(300, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // The thread number is captured by value because the loop changes it while the threads run.
      // The payload is shared by reference and outlives them, since they are joined below.
      for (int i = 0; i < 100; ++i) logf("thread {} line {} {}", t, i, payload);
    });
  }
  // Joining first ensures that no thread is still logging when descriptor 2 is switched back.
  for (auto& thread : threads) thread.join();
  std::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::fclose(capture);

  const std::string text = testing::readFile(path);
  const std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} thread \d line \d+ x{300})");
  size_t count = 0;
  // Each round handles one line and moves just past its line break. A last line without a break
  // fails the test.
  for (size_t start = 0; start < text.size(); ++count) {
    const size_t end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    const std::string one = text.substr(start, end - start);
    ASSERT_TRUE(std::regex_match(one, line)) << one;
    start = end + 1;
  }
  // 8 threads times 100 lines; a lost line would pass the pattern check but not this count.
  EXPECT_EQ(count, 800u);
}

}  // namespace
}  // namespace korva
