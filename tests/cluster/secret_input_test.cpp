/*
 * Reads secret values line by line from real file descriptors: a pipe, a directory that can't be
 * read, and a pseudo-terminal. Line ends are part of what the source returns, so removing them is
 * left to its caller, and an empty string marks the end of input.
 */
#include "cluster/secret_input.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <future>

#include "support/wait.h"

namespace korva::cluster {
namespace {

// False as well when the descriptor isn't a terminal, because tcgetattr then fails.
bool echoOn(int fd) {
  termios settings{};
  return ::tcgetattr(fd, &settings) == 0 && (settings.c_lflag & ECHO) != 0;
}

TEST(FdValueSource, ReadsLinesThroughTheEndOfInput) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string input = "first\r\n\nlast without end";
  // The input is far smaller than a pipe's buffer, so this write doesn't block although nobody is
  // reading yet. The write end must be closed before reading, or the source would wait for more
  // instead of seeing the end.
  ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(fds[1]);
  FdValueSource source(fds[0], "/dev/stdin");
  // A blank line comes back as "\n", which keeps it distinct from the end of input. Reading past
  // the end is not an error and can be repeated.
  for (const std::string expected : {"first\r\n", "\n", "last without end", "", ""}) {
    auto line = source.readLine();
    ASSERT_TRUE(line) << line.error().message();
    EXPECT_EQ(*line, expected);
  }
  ::close(fds[0]);
}

TEST(FdValueSource, ReadErrorNamesTheInput) {
  // Opening a directory read-only works, but reading from it fails, which gives a dependable read
  // error.
  const int fd = ::open("/", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  FdValueSource source(fd, "/dev/stdin");
  auto line = source.readLine();
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error().message(), "read /dev/stdin: is a directory");
  ::close(fd);
}

// What is typed at a terminal is not shown; the echo is back once the line is read.
TEST(FdValueSource, TerminalDoesNotShowTheTypedValue) {
  // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test process.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  ASSERT_TRUE(echoOn(terminal));

  FdValueSource source(terminal, "/dev/stdin");
  // readLine blocks until a line is typed, so it runs on its own thread while this one plays the
  // user at the master end.
  auto reading = std::async(std::launch::async, [&] { return source.readLine(); });
  // Typing must wait until echo is off; text written earlier would be echoed and spoil the check
  // below.
  ASSERT_TRUE(testing::waitUntil([&] { return !echoOn(terminal); })) << "echo was never turned off";
  const std::string typed = "s3cret value\n";
  ASSERT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  auto line = reading.get();
  ASSERT_TRUE(line) << line.error().message();
  EXPECT_EQ(*line, typed);
  EXPECT_TRUE(echoOn(terminal));

  // The terminal shows only the end of the line.
  std::string shown;
  ASSERT_TRUE(testing::waitUntil([&] {
    pollfd ready{master, POLLIN, 0};
    char chunk[256];
    // The zero timeout makes poll return at once, so read is tried when the master has something
    // to report and waitUntil controls the waiting.
    if (::poll(&ready, 1, 0) == 1) {
      const ssize_t n = ::read(master, chunk, sizeof chunk);
      if (n > 0) shown.append(chunk, static_cast<size_t>(n));
    }
    return shown.find('\n') != std::string::npos;
  })) << shown;
  EXPECT_EQ(shown, "\r\n");
  ::close(terminal);
  ::close(master);
}

}  // namespace
}  // namespace korva::cluster
