#include "support/directory_sync_failure.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace {

std::atomic<bool> failing{false};

}  // namespace

// Linked into a test program (only when a test uses DirectorySyncFailure), this takes the place of the C
// library's fsync for the whole program, korva's own code included.
extern "C" int fsync(int fd) {
  struct stat info;
  if (failing.load() && ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
    errno = EIO;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace korva::testing {

DirectorySyncFailure::DirectorySyncFailure() { failing = true; }
DirectorySyncFailure::~DirectorySyncFailure() { failing = false; }

}  // namespace korva::testing
