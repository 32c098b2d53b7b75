// Many events and frees at once over four slots: no slot ever holds two assignments, nothing queued is
// lost, and the state file parses whenever it is read.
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
constexpr int kPosters = 6;
constexpr int kIssuesPerPoster = 10;
constexpr int kIssues = kPosters * kIssuesPerPoster;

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
      holding_[slot] = 0;
      lock.unlock();
      httpCall("POST", dispatcherURL_ + "/slot/free", R"({"slot":")" + slot + "\"}");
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

TEST(DispatcherConcurrency, ManyEventsAndFreesOverFourSlots) {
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
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p)
    posters.emplace_back([&, p] {
      for (int i = 0; i < kIssuesPerPoster; ++i) {
        const int issue = 1 + p * kIssuesPerPoster + i;
        httpCall("POST", url + "/wakeup",
                 fmt::format(R"({{"event":"issue_comment","repo":"opsowner/korva","issue":{},"user":"u",)"
                             R"("comment":"/claude work {}"}})",
                             issue, issue));
      }
    });
  for (auto& poster : posters) poster.join();

  const auto settled = [&] {
    auto dispatched = slots.dispatchedIssues();
    std::lock_guard lock(rejectedMu);
    return dispatched.size() + rejected.size() == static_cast<size_t>(kIssues);
  };
  EXPECT_TRUE(waitUntil(settled, std::chrono::seconds(60)));
  EXPECT_TRUE(waitUntil([&] { return httpCall("GET", url + "/queue").body == "[]\n"; }));
  posting = false;
  reader.join();

  EXPECT_EQ(slots.doubleAssignments(), 0);
  EXPECT_EQ(unreadableStates, 0);
  for (const auto& [issue, times] : slots.dispatchedIssues()) {
    EXPECT_EQ(times, 1) << "issue " << issue;
    EXPECT_FALSE(rejected.contains(issue)) << "issue " << issue;
  }
  dispatcher->signal(SIGTERM);
  EXPECT_EQ(dispatcher->wait(std::chrono::seconds(10)), 0);
}

}  // namespace
}  // namespace korva::testing
