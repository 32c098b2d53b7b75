// Crash consistency of the dispatcher's state file: the dispatcher is killed with SIGKILL at random
// moments while events and frees arrive; after every kill the state file must parse and hold every
// assignment and queued item the dispatcher had acknowledged, none twice and none it had acknowledged
// as finished, and the dispatcher restarts from it.
//
// KORVA_CRASH_OPERATIONS raises the number of operations (1,000 by default) for a longer run.
#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "base/json.h"
#include "support/fake_http_server.h"
#include "support/fake_slot.h"
#include "support/run_korva.h"
#include "support/temp_dir.h"

namespace korva::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kSlots = 4;
// Below the queue's bound of 20, so that no event is turned away.
constexpr std::size_t kQueueHigh = 15;

int operationCount() {
  const char* text = std::getenv("KORVA_CRASH_OPERATIONS");
  return text && std::atoi(text) > 0 ? std::atoi(text) : 1000;
}

// What the state file holds: the issue of each busy slot, and the queued issues in order.
struct SavedState {
  bool readable = false;
  std::map<std::string, std::int64_t> busy;
  std::vector<std::int64_t> queued;
  std::multiset<std::int64_t> issues() const {
    std::multiset<std::int64_t> all(queued.begin(), queued.end());
    for (const auto& [slot, issue] : busy) all.insert(issue);
    return all;
  }
};

SavedState readState(const std::string& path) {
  SavedState state;
  std::ifstream file(path);
  if (!file) return {.readable = true};  // nothing saved yet
  std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  auto value = json::parse(bytes);
  if (!value || !value->is_object()) return state;
  for (const auto& [name, slot] : (*value)["slots"].items())
    if (slot.value("status", "") == "busy") state.busy[name] = slot.value("assigned_issue", std::int64_t{0});
  if ((*value)["queue"].is_array())
    for (const auto& work : (*value)["queue"])
      state.queued.push_back(work["evt"].value("issue", std::int64_t{0}));
  state.readable = true;
  return state;
}

// Kills the running dispatcher at a random moment once armed.
class Killer {
 public:
  Killer() : thread_([this](std::stop_token stop) { run(stop); }) {}
  void arm(pid_t pid) {
    std::lock_guard lock(mu_);
    pid_ = pid;
    changed_.notify_all();
  }
  void disarm() {
    std::lock_guard lock(mu_);
    pid_ = 0;
  }
  int kills() const { return kills_; }

 private:
  void run(std::stop_token stop) {
    std::mt19937 random(std::random_device{}());
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
      changed_.wait(lock, stop, [&] { return pid_ != 0; });
      const pid_t target = pid_;
      const auto delay = std::chrono::milliseconds(std::uniform_int_distribution<int>(2, 60)(random));
      if (changed_.wait_for(lock, stop, delay, [&] { return pid_ != target; })) continue;
      if (stop.stop_requested()) return;
      ::kill(target, SIGKILL);
      ++kills_;
      pid_ = 0;
    }
  }

  std::mutex mu_;
  std::condition_variable_any changed_;
  pid_t pid_ = 0;  // guarded by mu_
  std::atomic<int> kills_ = 0;
  std::jthread thread_;
};

TEST(DispatcherCrash, KilledAtRandomItKeepsEveryAcknowledgedAssignmentAndQueuedItem) {
  TempDir dir;
  const std::string stateFile = dir.file("state.json");
  FakeHttpServer forgejo;
  forgejo.setHandler([](const ServerRequest&, ServerResponse& response) { response.status = 201; });
  std::vector<std::unique_ptr<FakeSlot>> slots;
  for (int i = 1; i <= kSlots; ++i) slots.push_back(std::make_unique<FakeSlot>("slot-" + std::to_string(i)));

  const int port = freePort();
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  std::vector<std::string> args = {
      "dispatcher",    "run",         "--no-relay",      "--port", std::to_string(port), "--self-url", url,
      "--forgejo-url", forgejo.url(), "--forgejo-token", "t",      "--state-file",       stateFile};
  for (const auto& slot : slots) {
    args.push_back("--slot");
    args.push_back(slot->name() + "=" + slot->url());
  }

  Killer killer;
  std::unique_ptr<KorvaProcess> dispatcher;
  const auto start = [&] {
    dispatcher = std::make_unique<KorvaProcess>(KorvaInvocation{.args = args});
    ASSERT_TRUE((*dispatcher)->waitForErr("dispatcher: listening on")) << (*dispatcher)->err();
    killer.arm((*dispatcher)->pid());
  };

  std::set<std::int64_t> acknowledged;  // events answered 200: assigned or queued
  std::set<std::int64_t> unanswered;    // events cut off by a kill: either way is sound
  std::set<std::int64_t> finished;      // issues whose slot was freed with a 200 answer
  std::set<std::int64_t> finishing;     // issues whose slot's free was cut off by a kill
  int restarts = 0;

  // After a kill: the state file must parse and hold exactly what was acknowledged.
  const auto checkAfterKill = [&] {
    killer.disarm();
    auto status = (*dispatcher)->wait(10s);
    ASSERT_TRUE(status.has_value()) << "a request failed while the dispatcher still ran";
    ASSERT_EQ(*status, 128 + SIGKILL) << (*dispatcher)->err();
    SavedState state = readState(stateFile);
    ASSERT_TRUE(state.readable) << "the state file does not parse after kill " << restarts;
    const auto issues = state.issues();
    for (auto issue : issues) EXPECT_EQ(issues.count(issue), 1u) << "issue " << issue << " held twice";
    for (auto issue : acknowledged) {
      if (!finished.contains(issue) && !finishing.contains(issue)) {
        EXPECT_TRUE(issues.contains(issue)) << "acknowledged issue " << issue << " lost at kill " << restarts;
      }
    }
    for (auto issue : finished)
      EXPECT_FALSE(issues.contains(issue)) << "finished issue " << issue << " came back at kill " << restarts;
    // What was cut off is settled by what the file says.
    for (auto issue : unanswered)
      if (issues.contains(issue)) acknowledged.insert(issue);
    unanswered.clear();
    for (auto issue : finishing)
      if (!issues.contains(issue)) finished.insert(issue);
    finishing.clear();
    ++restarts;
    start();
  };

  start();
  std::mt19937 random(std::random_device{}());
  std::int64_t nextIssue = 1;
  const int operations = operationCount();
  for (int done = 0; done < operations && !::testing::Test::HasFatalFailure();) {
    HttpAnswer view = httpCall("GET", url + "/slots");
    if (view.status != 200) {
      checkAfterKill();
      continue;
    }
    auto slotsView = json::parse(view.body);
    ASSERT_TRUE(slotsView) << view.body;
    std::vector<std::pair<std::string, std::int64_t>> busy;
    for (const auto& [name, slot] : (*slotsView)["slots"].items())
      if (slot.value("status", "") == "busy")
        busy.emplace_back(name, slot.value("assigned_issue", std::int64_t{0}));
    const auto queueLength = (*slotsView)["queue_length"].get<std::size_t>();

    const bool free = !busy.empty() && (queueLength >= kQueueHigh || random() % 2 == 0);
    ++done;
    if (free) {
      const auto& [slot, issue] = busy[random() % busy.size()];
      HttpAnswer answer = httpCall("POST", url + "/slot/free", R"({"slot":")" + slot + "\"}");
      if (answer.status == 200) {
        finished.insert(issue);
        continue;
      }
      finishing.insert(issue);
    } else {
      const std::int64_t issue = nextIssue++;
      HttpAnswer answer =
          httpCall("POST", url + "/wakeup",
                   fmt::format(R"({{"event":"issue_comment","repo":"opsowner/korva","issue":{},"user":"u",)"
                               R"("comment":"/claude work on {}"}})",
                               issue, issue));
      if (answer.status == 200) {
        acknowledged.insert(issue);
        continue;
      }
      unanswered.insert(issue);
    }
    checkAfterKill();
  }
  killer.disarm();
  (*dispatcher)->signal(SIGTERM);
  EXPECT_EQ((*dispatcher)->wait(10s), 0)
      << (*dispatcher)
             ->err()
             .substr((*dispatcher)->err().size() > 3000 ? (*dispatcher)->err().size() - 3000 : 0);
  EXPECT_GE(restarts, 5) << "too few kills to prove anything";
  RecordProperty("operations", operations);
  RecordProperty("kills", restarts);
  RecordProperty("acknowledged_events", static_cast<int>(acknowledged.size()));
  RecordProperty("finished", static_cast<int>(finished.size()));
}

}  // namespace
}  // namespace korva::testing
