// The wakeup listener under slow consumers: an event pipe that nobody reads and an on-dispatch command
// that never ends, while a burst of events arrives. /healthz keeps answering at once, each event's answer
// is bounded by the pipe-write wait, and every event reaches the pending queue.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <future>

#include "support/fake_http_server.h"
#include "support/fake_slot.h"
#include "support/latency_probe.h"
#include "support/run_korva.h"
#include "support/temp_dir.h"

namespace korva::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(ListenerFaults, StuckConsumersNeitherBlockHealthzNorLoseEvents) {
  constexpr int kEvents = 24;
  TempDir dir;
  const std::string pipe = dir.file("events.fifo");
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  FakeHttpServer relay;
  relay.on("POST", "/register", FakeResponse{201, ""});
  relay.on("DELETE", "/register", FakeResponse{204, ""});
  const int port = freePort();
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  KorvaProcess listener(KorvaInvocation{
      .args = {"agent", "wakeup", "--all", "--relay", relay.url(), "--url", url + "/wakeup", "--port",
               std::to_string(port), "--slot", "korva-slot-7", "--log-file", dir.file("wakeup.log"),
               "--event-pipe", pipe, "--on-dispatch", "exec sleep 30 >/dev/null 2>&1"}});
  ASSERT_TRUE(listener->waitForErr("wakeup listener ready on")) << listener->err();

  LatencyProbe probe(url, {"/healthz"});
  std::vector<std::future<std::pair<int, Clock::duration>>> posts;
  for (int i = 0; i < kEvents; ++i)
    posts.push_back(std::async(std::launch::async, [&, i] {
      const auto started = Clock::now();
      HttpAnswer answer =
          httpCall("POST", url + "/wakeup",
                   fmt::format(R"({{"event":"dispatch","intent":"job {}","issue":{}}})", i, i));
      return std::make_pair(answer.status, Clock::now() - started);
    }));
  Clock::duration slowest{};
  for (auto& post : posts) {
    auto [status, took] = post.get();
    EXPECT_EQ(status, 200);
    slowest = std::max(slowest, took);
  }
  probe.stop();
  EXPECT_EQ(probe.failures(), 0) << probe.describe();
  // The pipe-write wait is half a second; the rest is room for a loaded machine.
  EXPECT_LT(slowest, 5s);

  const std::string pending = httpCall("GET", url + "/pending").body;
  for (int i = 0; i < kEvents; ++i)
    EXPECT_NE(pending.find(fmt::format(R"("intent":"job {}")", i)), std::string::npos)
        << "event " << i << " lost";
  RecordProperty("slowest_event_ms",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()));
  RecordProperty("healthz", probe.describe());
  const auto stopping = Clock::now();
  listener->signal(SIGTERM);
  EXPECT_EQ(listener->wait(15s), 0) << listener->err();
  RecordProperty("shutdown_ms",
                 static_cast<int>(
                     std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopping).count()));
}

}  // namespace
}  // namespace korva::testing
