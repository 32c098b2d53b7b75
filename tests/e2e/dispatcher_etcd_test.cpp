// Several dispatchers over one state in a real three-member etcd cluster: one acts at a time, another
// takes over when it dies or is paused past its lease, nothing acknowledged is lost when the acting one
// is killed or etcd loses its quorum, and no issue ever reaches two slots. Skipped where etcd is not
// installed.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "base/json.h"
#include "support/etcd_cluster.h"
#include "support/fake_http_server.h"
#include "support/fake_slot.h"
#include "support/metric_series.h"
#include "support/relay_daemon.h"
#include "support/run_korva.h"
#include "support/wait.h"

namespace korva::testing {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr const char* kRepo = "opsowner/korva";
// The shortest lease etcd grants with its default timing: failover in about two seconds.
constexpr const char* kLease = "2s";

// Slot listeners that take work, record which issue and delivery reached which slot and whether a slot
// was given new work while it still held other work, and report themselves done through whichever
// dispatcher acts once each piece of work has been held a while, as agents would.
class Slots {
 public:
  explicit Slots(int count) {
    for (int i = 1; i <= count; ++i) {
      const std::string name = "slot-" + std::to_string(i);
      auto server = std::make_unique<FakeHttpServer>();
      server->setHandler([this, name](const ServerRequest& request, ServerResponse& response) {
        response.status = 200;
        if (request.path == "/healthz") {
          response.body = R"({"slot":")" + name + R"(","status":"ok"})";
          return;
        }
        auto message = json::parse(request.body);
        if (!message || (*message)["event"] != "dispatch") return;
        std::lock_guard lock(mu_);
        const auto issue = (*message)["issue"].get<std::int64_t>();
        slotsOf_[issue].insert(name);
        // A listener drops a delivery it has had before: its agent may have finished that work already.
        if (++received_[{name, (*message)["delivery"].get<std::string>()}] > 1) return;
        std::int64_t& held = holding_[name];
        if (held != 0 && held != issue)
          overlaps_.push_back(fmt::format("{} got issue {} while on {}", name, issue, held));
        held = issue;
        const auto holdFor = std::chrono::milliseconds(50 + random_() % 200);
        working_.push_back({name, issue, SteadyClock::now() + holdFor});
      });
      servers_.emplace_back(name, std::move(server));
    }
  }

  std::vector<std::string> flags() const {
    std::vector<std::string> args;
    for (const auto& [name, server] : servers_)
      args.insert(args.end(), {"--slot", name + "=" + server->url()});
    return args;
  }
  // Issue → the slots it reached.
  std::map<std::int64_t, std::set<std::string>> slotsOf() const {
    std::lock_guard lock(mu_);
    return slotsOf_;
  }
  std::vector<std::string> overlaps() const {
    std::lock_guard lock(mu_);
    return overlaps_;
  }
  // Deliveries a slot received more than once (a repeat its listener tells by the delivery id).
  int repeats() const {
    std::lock_guard lock(mu_);
    int count = 0;
    for (const auto& [key, times] : received_) count += times - 1;
    return count;
  }
  // Work held long enough, let go of: (slot, issue) to report done.
  std::vector<std::pair<std::string, std::int64_t>> finish() {
    std::lock_guard lock(mu_);
    std::vector<std::pair<std::string, std::int64_t>> done;
    const auto now = SteadyClock::now();
    std::erase_if(working_, [&](const Work& work) {
      if (work.until > now) return false;
      if (holding_[work.slot] == work.issue) holding_[work.slot] = 0;
      done.emplace_back(work.slot, work.issue);
      return true;
    });
    return done;
  }

 private:
  struct Work {
    std::string slot;
    std::int64_t issue;
    SteadyClock::time_point until;
  };
  std::vector<std::pair<std::string, std::unique_ptr<FakeHttpServer>>> servers_;
  mutable std::mutex mu_;
  std::map<std::int64_t, std::set<std::string>> slotsOf_;        // guarded by mu_
  std::map<std::pair<std::string, std::string>, int> received_;  // guarded by mu_
  std::map<std::string, std::int64_t> holding_;                  // guarded by mu_
  std::vector<std::string> overlaps_;                            // guarded by mu_
  std::vector<Work> working_;                                    // guarded by mu_
  std::minstd_rand random_{std::random_device{}()};              // guarded by mu_
};

// Dispatcher processes over the cluster, each on a port of its own.
class Dispatchers {
 public:
  // relayFlags: how they reach the relay (none by default); a later --self-url overrides each one's own.
  Dispatchers(int count, const EtcdCluster& etcd, const Slots& slots, const FakeHttpServer& forgejo,
              const std::vector<std::string>& relayFlags = {"--no-relay"}) {
    for (int i = 0; i < count; ++i) {
      const int port = freePort();
      urls_.push_back("http://127.0.0.1:" + std::to_string(port));
      std::vector<std::string> args = {"dispatcher",      "run",        "--port",        std::to_string(port),
                                       "--self-url",      urls_.back(), "--forgejo-url", forgejo.url(),
                                       "--forgejo-token", "t",          "--etcd",        etcd.endpoints(),
                                       "--etcd-lease",    kLease};
      args.insert(args.end(), relayFlags.begin(), relayFlags.end());
      const auto slotFlags = slots.flags();
      args.insert(args.end(), slotFlags.begin(), slotFlags.end());
      args_.push_back(args);
      processes_.emplace_back();
      start(i);
    }
  }

  int size() const { return static_cast<int>(urls_.size()); }
  const std::string& url(int i) const { return urls_[i]; }
  KorvaProcess& process(int i) { return *processes_[i]; }
  void start(int i) {
    processes_[i] = std::make_unique<KorvaProcess>(KorvaInvocation{.args = args_[i]});
    ASSERT_TRUE(process(i)->waitForErr("dispatcher: listening on")) << process(i)->err();
  }
  void kill(int i) {
    process(i)->signal(SIGKILL);
    (void)process(i)->wait(10s);
  }
  bool acting(int i) const { return httpCall("GET", urls_[i] + "/readyz").status == 200; }
  // The one that acts; -1 when none does.
  int actingOne() const {
    for (int i = 0; i < size(); ++i)
      if (acting(i)) return i;
    return -1;
  }
  std::optional<int> waitForActing(std::chrono::milliseconds limit = 20s) const {
    int found = -1;
    if (!waitUntil([&] { return (found = actingOne()) >= 0; }, limit)) return std::nullopt;
    return found;
  }

  // POSTs as the relay and `agent done` do: to each dispatcher in turn until one takes it (200), again
  // and again while they answer 503 or cannot be reached. The final status; 0 when none took it in time.
  int deliver(const std::string& path, const std::string& body, std::chrono::seconds limit = 60s) const {
    const auto deadline = SteadyClock::now() + limit;
    for (std::size_t attempt = 0; SteadyClock::now() < deadline; ++attempt) {
      HttpAnswer answer = httpCall("POST", urls_[attempt % urls_.size()] + path, body);
      if (answer.status != 503 && answer.status != -1) return answer.status;
      if (attempt % urls_.size() == urls_.size() - 1) std::this_thread::sleep_for(50ms);
    }
    return 0;
  }

 private:
  std::vector<std::string> urls_;
  std::vector<std::vector<std::string>> args_;
  std::vector<std::unique_ptr<KorvaProcess>> processes_;
};

std::string commentEvent(std::int64_t issue) {
  return fmt::format(R"({{"event":"issue_comment","repo":"{}","issue":{},"user":"u",)"
                     R"("comment":"/claude work on {}","delivery":"d-{}"}})",
                     kRepo, issue, issue, issue);
}

std::string doneNotice(const std::string& slot, std::int64_t issue) {
  return fmt::format(R"({{"issue":{},"repo":"{}","slot":"{}"}})", issue, kRepo, slot);
}

// The issues a view of the acting dispatcher holds: busy slots' and queued ones.
std::multiset<std::int64_t> heldIssues(const std::string& url) {
  std::multiset<std::int64_t> held;
  auto slots = json::parse(httpCall("GET", url + "/slots").body);
  auto queue = json::parse(httpCall("GET", url + "/queue").body);
  if (!slots || !queue) return held;
  for (const auto& [name, slot] : (*slots)["slots"].items())
    if (slot.value("status", "") == "busy") held.insert(slot.value("assigned_issue", std::int64_t{0}));
  for (const auto& work : *queue) held.insert(work["evt"].value("issue", std::int64_t{0}));
  return held;
}

class DispatcherEtcd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!EtcdCluster::installed()) GTEST_SKIP() << EtcdCluster::kProgram << " is not installed";
    forgejo.setHandler([](const ServerRequest&, ServerResponse& response) { response.status = 201; });
  }
  FakeHttpServer forgejo;
};

std::chrono::milliseconds percentile(std::vector<std::chrono::milliseconds> values, double at) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(at * values.size()))];
}

TEST_F(DispatcherEtcd, KillingTheActingDispatcherLosesNoEventAndGivesNoIssueTwoSlots) {
  constexpr std::int64_t kEvents = 300;
  constexpr std::int64_t kInFlight = 12;  // below the queue's bound, so that none is turned away
  EtcdCluster etcd;
  Slots slots(4);
  Dispatchers dispatchers(3, etcd, slots, forgejo);
  ASSERT_TRUE(dispatchers.waitForActing());

  std::atomic<bool> sending = true;
  // The agents: each piece of work is reported done once received.
  std::jthread agents([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      for (const auto& [slot, issue] : slots.finish())
        EXPECT_EQ(dispatchers.deliver("/slot/free", doneNotice(slot, issue)), 200) << slot << " " << issue;
      std::this_thread::sleep_for(5ms);
    }
  });
  // The killer: SIGKILLs whichever dispatcher acts every few seconds, measures how long until another
  // acts, and starts the killed one again as a standby.
  std::vector<std::chrono::milliseconds> failovers;
  std::jthread killer([&](std::stop_token stop) {
    while (!stop.stop_requested() && sending) {
      std::this_thread::sleep_for(3s);
      auto victim = dispatchers.waitForActing();
      if (!victim || !sending) continue;
      const auto killed = SteadyClock::now();
      dispatchers.kill(*victim);
      auto next = dispatchers.waitForActing();
      ASSERT_TRUE(next) << "no dispatcher took over";
      failovers.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - killed));
      dispatchers.start(*victim);
    }
  });

  for (std::int64_t issue = 1; issue <= kEvents && !HasFailure(); ++issue) {
    ASSERT_TRUE(waitUntil(
        [&] { return static_cast<std::int64_t>(slots.slotsOf().size()) >= issue - kInFlight; }, 60s))
        << "work stopped reaching the slots";
    ASSERT_EQ(dispatchers.deliver("/wakeup", commentEvent(issue)), 200) << "issue " << issue;
    std::this_thread::sleep_for(40ms);
  }
  ASSERT_TRUE(waitUntil([&] { return static_cast<std::int64_t>(slots.slotsOf().size()) == kEvents; }, 60s))
      << slots.slotsOf().size() << " of " << kEvents << " issues reached a slot";
  sending = false;
  killer.request_stop();
  killer.join();
  agents.request_stop();
  agents.join();

  for (const auto& [issue, reached] : slots.slotsOf())
    EXPECT_EQ(reached.size(), 1u) << "issue " << issue << " reached " << reached.size() << " slots";
  EXPECT_EQ(slots.overlaps(), std::vector<std::string>{});
  ASSERT_GE(failovers.size(), 3u) << "too few kills to prove anything";
  const auto p50 = percentile(failovers, 0.5);
  const auto max = *std::max_element(failovers.begin(), failovers.end());
  std::printf("failover over %zu kills (lease %s): p50 %lld ms, max %lld ms; repeats at slots: %d\n",
              failovers.size(), kLease, static_cast<long long>(p50.count()),
              static_cast<long long>(max.count()), slots.repeats());
  RecordProperty("kills", static_cast<int>(failovers.size()));
  RecordProperty("failover_p50_ms", static_cast<int>(p50.count()));
  RecordProperty("failover_max_ms", static_cast<int>(max.count()));
}

TEST_F(DispatcherEtcd, WithoutQuorumNoneActsAndNothingIsWrittenAndWithItBackNothingIsLost) {
  EtcdCluster etcd;
  Slots slots(1);  // the rest of the work waits in the queue
  Dispatchers dispatchers(2, etcd, slots, forgejo);
  ASSERT_TRUE(dispatchers.waitForActing());
  for (std::int64_t issue : {1, 2, 3}) ASSERT_EQ(dispatchers.deliver("/wakeup", commentEvent(issue)), 200);

  etcd.kill(0);  // one member down: no visible effect
  ASSERT_EQ(dispatchers.deliver("/wakeup", commentEvent(4), 10s), 200);
  auto acting = dispatchers.actingOne();
  ASSERT_GE(acting, 0);
  EXPECT_EQ(heldIssues(dispatchers.url(acting)), (std::multiset<std::int64_t>{1, 2, 3, 4}));

  etcd.kill(1);  // quorum lost: within the lease, none acts, and events are refused
  ASSERT_TRUE(waitUntil([&] { return dispatchers.actingOne() < 0; }, 10s))
      << "a dispatcher acts without quorum";
  for (int i = 0; i < dispatchers.size(); ++i)
    EXPECT_EQ(httpCall("POST", dispatchers.url(i) + "/wakeup", commentEvent(5)).status, 503);

  etcd.restart(0);
  etcd.restart(1);
  auto back = dispatchers.waitForActing(30s);
  ASSERT_TRUE(back) << "no dispatcher acts once quorum is back";
  EXPECT_EQ(heldIssues(dispatchers.url(*back)), (std::multiset<std::int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(slots.slotsOf().size(), 1u);
}

TEST_F(DispatcherEtcd, ALeaderPausedPastItsLeaseStepsDownAndItsWritesChangeNothing) {
  EtcdCluster etcd;
  Slots slots(2);
  Dispatchers dispatchers(2, etcd, slots, forgejo);
  auto first = dispatchers.waitForActing();
  ASSERT_TRUE(first);
  const int paused = *first;
  const int other = 1 - paused;

  dispatchers.process(paused)->signal(SIGSTOP);
  ASSERT_TRUE(waitUntil([&] { return dispatchers.acting(other); }, 10s)) << "the other did not take over";
  ASSERT_EQ(httpCall("POST", dispatchers.url(other) + "/wakeup", commentEvent(1)).status, 200);

  // Resumed, the former leader is asked to write at once: it refuses, and what it was asked does not
  // reach the state.
  dispatchers.process(paused)->signal(SIGCONT);
  EXPECT_EQ(
      httpCall("POST", dispatchers.url(paused) + "/slot/opened-pr", R"({"slot":"slot-1","pr":77})").status,
      503);
  EXPECT_EQ(httpCall("POST", dispatchers.url(paused) + "/wakeup", commentEvent(2)).status, 503);
  EXPECT_TRUE(dispatchers.process(paused)->waitForErr("dispatcher: stopped acting"))
      << dispatchers.process(paused)->err();
  EXPECT_FALSE(dispatchers.acting(paused));
  EXPECT_TRUE(dispatchers.acting(other));
  const std::string view = httpCall("GET", dispatchers.url(other) + "/slots").body;
  EXPECT_EQ(view.find("\"opened_pr\":77"), std::string::npos) << view;
  EXPECT_EQ(heldIssues(dispatchers.url(other)), (std::multiset<std::int64_t>{1}));
}

// The relay's one registration belongs to whichever dispatcher acts: each registers when it begins to
// act (all with the same address, a Service's), and the acting one removes it when stopped, before it
// gives up the role, so the next one registers it again.
TEST_F(DispatcherEtcd, TheDispatcherThatBeginsToActRegistersWithTheRelay) {
  const std::string registration =
      R"([{"repo":"opsowner/korva","url":"http://dispatchers.test:18081/wakeup"}])"
      "\n";
  EtcdCluster etcd;
  Slots slots(1);
  RelayDaemon relay;
  Dispatchers dispatchers(2, etcd, slots, forgejo,
                          {"--relay", relay.url(), "--self-url", "http://dispatchers.test:18081"});
  auto first = dispatchers.waitForActing();
  ASSERT_TRUE(first);
  ASSERT_TRUE(waitUntil([&] { return relay.registrations() == registration; })) << relay.registrations();
  EXPECT_FALSE(dispatchers.process(1 - *first)->err().find("registered wildcard") != std::string::npos);
  // Which one acts, and how often it took over, is in its metrics.
  const auto metric = [&](int i, const std::string& series) {
    return seriesValue(httpCall("GET", dispatchers.url(i) + "/metrics").body, series);
  };
  EXPECT_EQ(metric(*first, "korva_dispatcher_acting"), 1);
  EXPECT_EQ(metric(*first, "korva_dispatcher_takeovers_total"), 1);
  EXPECT_EQ(metric(1 - *first, "korva_dispatcher_acting"), 0);
  EXPECT_EQ(metric(1 - *first, "korva_dispatcher_takeovers_total"), 0);

  // The relay forgets it; the next dispatcher to act registers again.
  ASSERT_EQ(httpCall("DELETE", relay.url() + "/register",
                     R"({"repo":"opsowner/korva","url":"http://dispatchers.test:18081/wakeup"})")
                .status,
            204);
  ASSERT_EQ(relay.registrations(), "[]\n");
  dispatchers.kill(*first);
  ASSERT_TRUE(waitUntil([&] { return dispatchers.acting(1 - *first); }, 20s));
  EXPECT_TRUE(waitUntil([&] { return relay.registrations() == registration; })) << relay.registrations();
  EXPECT_EQ(metric(1 - *first, "korva_dispatcher_acting"), 1);
  EXPECT_EQ(metric(1 - *first, "korva_dispatcher_takeovers_total"), 1);

  // Stopped, the acting one deregisters first and then hands over: the other registers again.
  dispatchers.start(*first);
  dispatchers.process(1 - *first)->signal(SIGTERM);
  EXPECT_EQ(dispatchers.process(1 - *first)->wait(10s), 0);
  EXPECT_TRUE(dispatchers.process(1 - *first)->waitForErr("dispatcher: shutting down..."));
  ASSERT_TRUE(waitUntil([&] { return dispatchers.acting(*first); }, 10s));
  EXPECT_TRUE(waitUntil([&] { return relay.registrations() == registration; })) << relay.registrations();
}

}  // namespace
}  // namespace korva::testing
