// Many events and frees at once over four slots: no slot ever holds two assignments, nothing queued is
// lost, no report of done work is lost, the queue never exceeds its bound, and the state file parses
// whenever it is read.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/json.h"
#include "support/fake_http_server.h"
#include "support/fake_slot.h"
#include "support/run_korva.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace korva::testing {
namespace {

constexpr int kSlots = 4;
constexpr std::size_t kQueueBound = 20;

// Slot listeners that take work, remember what they hold, and report themselves free from a worker
// thread a moment later, as an agent finishing its work would.
class WorkingSlots {
 public:
  WorkingSlots() {
    for (int i = 1; i <= kSlots; ++i) {
      const std::string name = "slot-" + std::to_string(i);
      auto& server = servers_[name];
      server = std::make_unique<FakeHttpServer>();
      server->setHandler([this, name](const ServerRequest& request, ServerResponse& response) {
        if (request.path == "/healthz") {
          response.body = R"({"slot":")" + name + R"(","status":"ok"})";
          return;
        }
        auto message = json::parse(request.body);
        if (message && message->value("event", "") == "dispatch") take(name, message->value("issue", 0));
      });
    }
    freer_ = std::thread([this] { freeLoop(); });
  }
  ~WorkingSlots() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    changed_.notify_all();
    freer_.join();
  }

  void setDispatcher(std::string url) { dispatcherURL_ = std::move(url); }
  std::vector<std::string> slotFlags() const {
    std::vector<std::string> flags;
    for (const auto& [name, server] : servers_) {
      flags.push_back("--slot");
      flags.push_back(name + "=" + server->url());
    }
    return flags;
  }
  int doubleAssignments() const {
    std::lock_guard lock(mu_);
    return doubleAssignments_;
  }
  std::map<int, int> dispatchedIssues() const {
    std::lock_guard lock(mu_);
    return dispatched_;
  }

 private:
  void take(const std::string& slot, int issue) {
    std::lock_guard lock(mu_);
    if (holding_[slot] != 0) ++doubleAssignments_;
    holding_[slot] = issue;
    ++dispatched_[issue];
    toFree_.push_back(slot);
    changed_.notify_all();
  }

  void freeLoop() {
    std::unique_lock lock(mu_);
    for (;;) {
      changed_.wait(lock, [&] { return closing_ || !toFree_.empty(); });
      if (closing_) return;
      const std::string slot = toFree_.front();
      toFree_.pop_front();
      const int issue = holding_[slot];
      holding_[slot] = 0;
      lock.unlock();
      // At once, as a quick agent would: the report may reach the dispatcher before it has recorded the
      // assignment (a queue drain records it only once the delivery was answered).
      httpCall("POST", dispatcherURL_ + "/slot/free",
               fmt::format(R"({{"slot":"{}","issue":{},"repo":"opsowner/korva"}})", slot, issue));
      lock.lock();
    }
  }

  std::map<std::string, std::unique_ptr<FakeHttpServer>> servers_;
  std::string dispatcherURL_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  bool closing_ = false;                // guarded by mu_
  std::map<std::string, int> holding_;  // guarded by mu_
  std::map<int, int> dispatched_;       // guarded by mu_
  std::deque<std::string> toFree_;      // guarded by mu_
  int doubleAssignments_ = 0;           // guarded by mu_
  std::thread freer_;
};

// Posts posters × issuesPerPoster events from concurrent posters while the slots free themselves. A
// paced poster sends its next event once its last one reached a slot (or was turned away), so the work
// flows through the slots instead of mostly meeting a full queue.
void runLoad(int posters, int issuesPerPoster, bool paced = false) {
  const int issues = posters * issuesPerPoster;
  TempDir dir;
  const std::string stateFile = dir.file("state.json");
  FakeHttpServer forgejo;
  std::mutex rejectedMu;
  std::set<int> rejected;
  forgejo.setHandler([&](const ServerRequest& request, ServerResponse& response) {
    response.status = 201;
    if (request.body.find("The request queue is full") == std::string::npos) return;
    // /api/v1/repos/opsowner/korva/issues/<n>/comments
    const std::string path = request.path;
    const auto end = path.rfind("/comments");
    const auto start = path.rfind('/', end - 1) + 1;
    std::lock_guard lock(rejectedMu);
    rejected.insert(std::stoi(path.substr(start, end - start)));
  });

  WorkingSlots slots;
  const int port = freePort();
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  slots.setDispatcher(url);
  std::vector<std::string> args = {
      "dispatcher",    "run",         "--no-relay",      "--port", std::to_string(port), "--self-url", url,
      "--forgejo-url", forgejo.url(), "--forgejo-token", "t",      "--state-file",       stateFile};
  for (const auto& flag : slots.slotFlags()) args.push_back(flag);
  KorvaProcess dispatcher(KorvaInvocation{.args = args});
  ASSERT_TRUE(dispatcher->waitForErr("dispatcher: listening on")) << dispatcher->err();

  std::atomic<bool> posting = true;
  std::atomic<int> unreadableStates = 0;
  std::thread reader([&] {
    while (posting) {
      std::ifstream file(stateFile);
      std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
      if (file.is_open() && !json::parse(bytes)) ++unreadableStates;
    }
  });
  std::atomic<std::size_t> longestQueue = 0;
  std::thread queueWatch([&] {
    while (posting) {
      auto view = json::parse(httpCall("GET", url + "/slots").body);
      if (view && view->contains("queue_length"))
        longestQueue = std::max<std::size_t>(longestQueue, (*view)["queue_length"].get<std::size_t>());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));  // leaves the cores to the dispatcher
    }
  });
  std::vector<std::thread> posterThreads;
  for (int p = 0; p < posters; ++p)
    posterThreads.emplace_back([&, p] {
      for (int i = 0; i < issuesPerPoster; ++i) {
        const int issue = 1 + p * issuesPerPoster + i;
        httpCall("POST", url + "/wakeup",
                 fmt::format(R"({{"event":"issue_comment","repo":"opsowner/korva","issue":{},"user":"u",)"
                             R"("comment":"/claude work {}"}})",
                             issue, issue));
        if (paced)
          waitUntil(
              [&] {
                std::lock_guard lock(rejectedMu);
                return slots.dispatchedIssues().contains(issue) || rejected.contains(issue);
              },
              std::chrono::seconds(30));
      }
    });
  for (auto& poster : posterThreads) poster.join();

  const auto settled = [&] {
    auto dispatched = slots.dispatchedIssues();
    std::lock_guard lock(rejectedMu);
    return dispatched.size() + rejected.size() == static_cast<size_t>(issues);
  };
  EXPECT_TRUE(waitUntil(settled, std::chrono::seconds(120)));
  EXPECT_TRUE(waitUntil([&] { return httpCall("GET", url + "/queue").body == "[]\n"; }));
  // Every slot reported done after its last work: none is left busy on work its agent finished.
  EXPECT_TRUE(waitUntil([&] {
    return httpCall("GET", url + "/slots").body.find("\"busy\"") == std::string::npos;
  })) << httpCall("GET", url + "/slots").body;
  posting = false;
  reader.join();
  queueWatch.join();

  EXPECT_LE(longestQueue, kQueueBound);

  EXPECT_EQ(slots.doubleAssignments(), 0);
  EXPECT_EQ(unreadableStates, 0);
  for (const auto& [issue, times] : slots.dispatchedIssues()) {
    EXPECT_EQ(times, 1) << "issue " << issue;
    EXPECT_FALSE(rejected.contains(issue)) << "issue " << issue;
  }
  dispatcher->signal(SIGTERM);
  EXPECT_EQ(dispatcher->wait(std::chrono::seconds(10)), 0);
  ::testing::Test::RecordProperty("dispatched", static_cast<int>(slots.dispatchedIssues().size()));
  ::testing::Test::RecordProperty("turned_away_queue_full", static_cast<int>(rejected.size()));
  ::testing::Test::RecordProperty("longest_queue", static_cast<int>(longestQueue.load()));
}

TEST(DispatcherConcurrency, ManyEventsAndFreesOverFourSlots) { runLoad(6, 10); }

TEST(DispatcherConcurrency, AThousandConcurrentEventsMostlyMeetAFullQueue) { runLoad(10, 100); }

TEST(DispatcherConcurrency, AThousandConcurrentEventsAndTheirFrees) { runLoad(10, 100, /*paced=*/true); }

}  // namespace
}  // namespace korva::testing
