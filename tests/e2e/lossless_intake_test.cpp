// The whole intake under loss and kills. Forgejo (a fake that signs and sends its own webhooks, one
// attempt each, and lists its comments) gets a few hundred "/claude" comments, each on an issue of its
// own; one webhook in ten never arrives, nor does any sent while the relay is down, and some arrive a
// second time later (Forgejo's "Replay", under a new delivery id). The relay, the dispatcher and three
// slots' wakeup listeners run as processes; the dispatcher and then the relay are killed with SIGKILL and
// restarted during the run, and each slot reports itself done as soon as its work arrives. Every comment
// must reach exactly one slot, once, get no acknowledgement twice on its issue (queued, then picked up,
// is two), and arrive within two reconcile intervals of being written.
//
// KORVA_INTAKE_COMMENTS changes the number of comments (300 by default).
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <thread>

#include "support/fake_forgejo_comments.h"
#include "support/fake_forgejo_webhooks.h"
#include "support/free_port.h"
#include "support/relay_daemon.h"
#include "support/run_korva.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace korva::testing {
namespace {

using namespace std::chrono_literals;
using Moment = std::chrono::steady_clock::time_point;

constexpr int kSlots = 3;
constexpr auto kReconcileInterval = 3s;
// Comments written but not yet at a slot, at most (below the dispatcher's queue bound of 20 even with
// the few written while a daemon is down).
constexpr int kOutstanding = 10;
// Comments written while a killed daemon is down.
constexpr int kWrittenWhileDown = 4;

int commentCount() {
  const char* text = std::getenv("KORVA_INTAKE_COMMENTS");
  return text && std::atoi(text) > 0 ? std::atoi(text) : 300;
}

std::string local(int port) { return "http://127.0.0.1:" + std::to_string(port); }

// The slots' agents: each dispatch surfaced in a slot's log is noted, and the slot reports itself done
// with it at once (retrying while the dispatcher is away), as `korva agent done` would.
class Agents {
 public:
  struct Slot {
    std::string name;
    int port = 0;
    std::string log;
  };
  Agents(std::vector<Slot> slots, std::string dispatcherURL)
      : slots_(std::move(slots)),
        dispatcherURL_(std::move(dispatcherURL)),
        thread_([this](std::stop_token stop) { run(stop); }) {}

  // The slots each issue's dispatch was surfaced in, and when it first was.
  std::map<std::int64_t, std::vector<std::string>> arrivals() const {
    std::lock_guard lock(mu_);
    return arrivals_;
  }
  std::optional<Moment> firstArrival(std::int64_t issue) const {
    std::lock_guard lock(mu_);
    auto it = firstArrival_.find(issue);
    return it == firstArrival_.end() ? std::nullopt : std::optional(it->second);
  }
  std::size_t issuesArrived() const {
    std::lock_guard lock(mu_);
    return arrivals_.size();
  }
  // Waits until at least n issues have arrived; false at the deadline.
  bool waitForIssues(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return arrivals_.size() >= n; });
  }

 private:
  void run(std::stop_token stop) {
    std::vector<std::size_t> read(slots_.size(), 0);
    while (!stop.stop_requested()) {
      for (std::size_t i = 0; i < slots_.size(); ++i) {
        std::string text = contents(slots_[i].log);
        std::size_t end;
        while ((end = text.find('\n', read[i])) != std::string::npos) {
          const std::string line = text.substr(read[i], end - read[i]);
          read[i] = end + 1;
          if (!line.starts_with("WAKEUP ")) continue;
          const auto event = nlohmann::json::parse(line.substr(7), nullptr, false);
          if (!event.is_object() || event.value("event", "") != "dispatch") continue;
          const std::int64_t issue = event.value("issue", std::int64_t{0});
          {
            std::lock_guard lock(mu_);
            arrivals_[issue].push_back(slots_[i].name);
            firstArrival_.try_emplace(issue, std::chrono::steady_clock::now());
          }
          changed_.notify_all();
          reportDone(stop, slots_[i].name, issue);
        }
      }
      std::this_thread::sleep_for(5ms);
    }
  }

  void reportDone(std::stop_token stop, const std::string& slot, std::int64_t issue) {
    const std::string notice =
        fmt::format(R"({{"slot":"{}","repo":"opsowner/korva","issue":{}}})", slot, issue);
    while (!stop.stop_requested() && httpCall("POST", dispatcherURL_ + "/slot/free", notice).status != 200)
      std::this_thread::sleep_for(20ms);
  }

  static std::string contents(const std::string& path) {
    return ::access(path.c_str(), F_OK) == 0 ? readFile(path) : "";
  }

  const std::vector<Slot> slots_;
  const std::string dispatcherURL_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::map<std::int64_t, std::vector<std::string>> arrivals_;  // guarded by mu_
  std::map<std::int64_t, Moment> firstArrival_;                // guarded by mu_
  std::jthread thread_;                                        // last: stops first
};

class LosslessIntake : public ::testing::Test {
 protected:
  void SetUp() override {
    startRelay();
    for (int i = 1; i <= kSlots; ++i) {
      const std::string name = "korva-slot-" + std::to_string(i);
      slots.push_back({name, freePort(), dir.file(name + ".log")});
    }
    startDispatcher();
    for (const Agents::Slot& slot : slots) {
      listeners.push_back(std::make_unique<KorvaProcess>(KorvaInvocation{
          .args = {"agent", "wakeup", "--all", "--relay", relay->url(), "--url", local(slot.port) + "/wakeup",
                   "--listen-address", "127.0.0.1", "--port", std::to_string(slot.port), "--slot", slot.name,
                   "--log-file", slot.log, "--events", "dispatch"}}));
      ASSERT_TRUE(
          listeners.back()->process().waitForErr("wakeup listener ready on :" + std::to_string(slot.port)))
          << listeners.back()->process().err();
    }
  }

  void TearDown() override {
    if (!HasFailure()) return;
    if (dispatcher) std::cerr << "dispatcher:\n" << (*dispatcher)->err();
    if (relay) std::cerr << "relay:\n" << relay->process().err();
  }

  void startRelay() {
    relay.reset();
    relay.emplace(dir.file("relay"),
                  std::map<std::string, std::string>{{"KORVA_WEBHOOK_SECRET", kRelayWebhookSecret},
                                                     {"FORGEJO_TOKEN", "read-token"}},
                  std::vector<std::string>{"--forgejo-url", forgejo.url(), "--reconcile-interval",
                                           std::to_string(kReconcileInterval.count()) + "s"},
                  relayPort);
  }

  void startDispatcher() {
    dispatcher.reset();
    std::vector<std::string> args = {"dispatcher",       "run",
                                     "--listen-address", "127.0.0.1",
                                     "--port",           std::to_string(dispatcherPort),
                                     "--self-url",       local(dispatcherPort),
                                     "--relay",          local(relayPort),
                                     "--forgejo-url",    forgejo.url(),
                                     "--forgejo-token",  "dispatcher-token",
                                     "--state-file",     dir.file("state.json")};
    for (const Agents::Slot& slot : slots)
      args.insert(args.end(), {"--slot", slot.name + "=" + local(slot.port)});
    dispatcher.emplace(KorvaInvocation{.args = args});
    ASSERT_TRUE((*dispatcher)->waitForErr("dispatcher: listening on")) << (*dispatcher)->err();
  }

  static void kill(ChildProcess& process) {
    process.signal(SIGKILL);
    ASSERT_TRUE(process.wait(10s).has_value());
  }

  // Writes the comment on its own issue and sends its webhook unless it is one of the lost ones.
  void writeComment(int index, bool lost) {
    const ForgejoComment written = forgejo.write({.issue = issueOf(index),
                                                  .title = fmt::format("Issue {}", issueOf(index)),
                                                  .user = "alice",
                                                  .commentId = 70000 + index,
                                                  .body = fmt::format("/claude task {}", index)});
    writtenAt[issueOf(index)] = std::chrono::steady_clock::now();
    if (lost) return;
    const std::string body = issueCommentPayload(written);
    // One attempt, as Forgejo makes it: a relay that is down misses it. Some are sent again later by
    // Forgejo's "Replay", under a new delivery id.
    const auto send = [&](const std::string& delivery) {
      (void)sendForgejoWebhook(relay->url() + "/forgejo",
                               forgejoDeliveryHeaders("issue_comment", delivery, kRelayWebhookSecret, body),
                               body);
    };
    send(fmt::format("delivery-{}", index));
    if (index % 25 == 3) replays.push_back([send, index] { send(fmt::format("delivery-{}-replay", index)); });
  }
  static std::int64_t issueOf(int index) { return 1000 + index; }

  TempDir dir;
  FakeForgejoComments forgejo;
  const int relayPort = freePort();
  const int dispatcherPort = freePort();
  std::optional<RelayDaemon> relay;
  std::optional<KorvaProcess> dispatcher;
  std::vector<Agents::Slot> slots;
  std::vector<std::unique_ptr<KorvaProcess>> listeners;
  std::map<std::int64_t, Moment> writtenAt;
  std::vector<std::function<void()>> replays;  // sent a few comments later
};

TEST_F(LosslessIntake, EveryClaudeCommentReachesOneSlotOnceThroughLostWebhooksAndKills) {
  const int comments = commentCount();
  Agents agents(slots, local(dispatcherPort));
  const int killDispatcherAt = comments / 3;
  const int killRelayAt = 2 * comments / 3;
  bool relayDown = false;
  for (int i = 0; i < comments; ++i) {
    const bool daemonDown = (i >= killDispatcherAt && i < killDispatcherAt + kWrittenWhileDown) ||
                            (i >= killRelayAt && i < killRelayAt + kWrittenWhileDown);
    if (i == killDispatcherAt) kill(dispatcher->process());
    if (i == killDispatcherAt + kWrittenWhileDown) startDispatcher();
    if (i == killRelayAt) {
      kill(relay->process());
      relayDown = true;
    }
    if (i == killRelayAt + kWrittenWhileDown) {
      startRelay();
      relayDown = false;
    }
    if (!daemonDown) {
      ASSERT_TRUE(agents.waitForIssues(std::max(0, i - kOutstanding + 1), 4 * kReconcileInterval))
          << "comment " << i << ": " << agents.issuesArrived() << " issues at a slot";
    }
    writeComment(i, relayDown || i % 10 == 9);
    if (i % 10 == 0 && !relayDown) {
      for (const auto& replay : replays) replay();
      replays.clear();
    }
  }
  ASSERT_TRUE(agents.waitForIssues(comments, 4 * kReconcileInterval))
      << agents.issuesArrived() << " of " << comments << " issues reached a slot";
  // A late repeat would come from a later look at Forgejo's comments.
  const std::size_t looks = forgejo.commentListings();
  ASSERT_TRUE(waitUntil([&] { return forgejo.commentListings() >= looks + 2; }, 3 * kReconcileInterval));

  const auto arrivals = agents.arrivals();
  for (int i = 0; i < comments; ++i) {
    const std::int64_t issue = issueOf(i);
    auto it = arrivals.find(issue);
    ASSERT_NE(it, arrivals.end()) << "issue " << issue << " never reached a slot";
    EXPECT_EQ(it->second.size(), 1u) << "issue " << issue << " reached "
                                     << fmt::format("{}", fmt::join(it->second, ", "));
    const auto delay = *agents.firstArrival(issue) - writtenAt[issue];
    EXPECT_LE(delay, 2 * kReconcileInterval)
        << "issue " << issue << " took "
        << std::chrono::duration_cast<std::chrono::milliseconds>(delay).count() << " ms";
    // Queued and then picked up is two acknowledgements; the same one twice, or a second slot's, is not.
    const auto posted = forgejo.posted(issue);
    const std::set<std::string> distinct(posted.begin(), posted.end());
    const auto handedOn = std::count_if(posted.begin(), posted.end(), [](const std::string& body) {
      return body.starts_with("Picked up by ") ||
             body.find(" received your follow-up: ") != std::string::npos;
    });
    EXPECT_TRUE(distinct.size() == posted.size() && handedOn <= 1)
        << "issue " << issue << ": " << fmt::format("{}", fmt::join(posted, " | "));
  }
}

}  // namespace
}  // namespace korva::testing
