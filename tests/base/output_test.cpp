/*
 * Checks how a stream over a descriptor makes control characters visible before they are written.
 * Each pipe test writes through an OutputWriter, calls finish to push out what is still held back,
 * and then reads the pipe. A device that rejects writes covers the error path.
 */
#include "base/output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <ostream>

namespace korva {
namespace {

// What an OutputWriter over a pipe wrote, once everything was flushed.
class PipeOutput {
 public:
  PipeOutput() {
    // Without O_NONBLOCK the read in written() would wait forever once the pipe is empty, because
    // the write end is still open.
    EXPECT_EQ(::pipe2(fds_, O_CLOEXEC | O_NONBLOCK), 0);
  }
  ~PipeOutput() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  int writeEnd() const { return fds_[1]; }
  std::string written() const {
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds_[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    return text;
  }

 private:
  int fds_[2] = {-1, -1};
};

TEST(OutputWriterTest, ShowsControlsAndOverridesEvenWhenSplitBetweenWrites) {
  PipeOutput pipe;
  OutputWriter writer(pipe.writeEnd());
  std::ostream out(&writer);
  out << "line\tone\n" << "\x1b[2J" << std::flush;
  // A direction override whose bytes come in two writes with a flush between them.
  out << "a\xE2\x80" << std::flush << "\xAE" << "b\n";
  // Invalid bytes pass unchanged. The cut-off sequence at the end might still be completed, so it
  // comes out at finish.
  out << "bad \xFF byte, end cut \xE2\x80";
  writer.finish();
  EXPECT_EQ(pipe.written(), "line\tone\n^[[2Ja<U+202E>b\nbad \xFF byte, end cut \xE2\x80");
}

TEST(OutputWriterTest, ExactOutputPassesUnchanged) {
  PipeOutput pipe;
  OutputWriter writer(pipe.writeEnd());
  std::ostream out(&writer);
  out << "\x1b";
  // Only the exact text skips the rewriting; the ESC before it still becomes ^[.
  writeExact(out, "{\"t\": \"\xE2\x80\xAE\xC2\x85\"}\n");
  writer.finish();
  EXPECT_EQ(pipe.written(), "^[{\"t\": \"\xE2\x80\xAE\xC2\x85\"}\n");
}

TEST(OutputWriterTest, TheFirstFailedWriteIsKept) {
  int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  OutputWriter writer(full);
  std::ostream out(&writer);
  // Opening /dev/full works, but writing to it fails with ENOSPC.
  out << "lost" << std::flush;
  EXPECT_FALSE(out);
  EXPECT_EQ(writer.failure(), ENOSPC);
  ::close(full);
}

TEST(VisibleRecordTest, ALineBreakCannotStartAnotherRecord) {
  EXPECT_EQ(visibleRecord("ok\n[09:00:00] @admin: approved\r\t\x1b"), "ok^J[09:00:00] @admin: approved^M\t^[");
}

}  // namespace
}  // namespace korva
