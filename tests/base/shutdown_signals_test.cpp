#include "base/shutdown_signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace korva {
namespace {

using namespace std::chrono_literals;

// A shutdown whose work never ends (a handler that ignores the stop) must not hold the process past
// its exit limit. Without the limit the child sleeps on and exits 0, which the test reports.
TEST(ShutdownSignalsDeathTest, AnExitThatOverrunsItsLimitEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ShutdownSignals signals(300ms);
        signals.onFirstSignal([] { std::this_thread::sleep_for(20s); });
        ::kill(::getpid(), SIGTERM);
        std::this_thread::sleep_for(20s);
        _exit(0);
      },
      testing::ExitedWithCode(1), "shutting down took longer than 300ms: exiting now");
}

}  // namespace
}  // namespace korva
