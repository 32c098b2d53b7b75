#include "base/open_file_limit.h"

#include <atomic>

namespace korva {
namespace {

rlimit startLimit{};               // written once, before `raised` is set
std::atomic<bool> raised = false;  // startLimit holds the limit the program started with

}  // namespace

void raiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  const rlimit original = limit;
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0 || raised.load(std::memory_order_acquire)) return;
  startLimit = original;
  raised.store(true, std::memory_order_release);
}

bool originalOpenFileLimit(rlimit& limit) {
  if (!raised.load(std::memory_order_acquire)) return false;
  limit = startLimit;
  return true;
}

}  // namespace korva
