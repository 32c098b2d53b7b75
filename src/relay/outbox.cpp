#include "relay/outbox.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <set>
#include <thread>

#include "base/fs.h"
#include "base/log.h"
#include "base/time.h"
#include "core/event_token.h"
#include "net/http_client.h"
#include "relay/metrics.h"
#include "relay/registrations.h"

namespace korva::relay {
namespace {

using namespace std::chrono_literals;

// A listener answers with a few bytes; one that takes longer than this is tried again later.
constexpr auto kDeliveryLimit = 10s;

struct waitingEvent {
  std::uint64_t seq = 0;
  Clock::TimePoint received{};
  std::string path;
};

// "<seq>-<milliseconds since the epoch>.json"; the sequence number is padded so names sort in order.
std::string eventFileName(std::uint64_t seq, Clock::TimePoint received) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(received.time_since_epoch()).count();
  return fmt::format("{:020}-{}.json", seq, ms);
}

std::optional<waitingEvent> parseEventFileName(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  if (!name.ends_with(".json")) return std::nullopt;  // the temporary files of an interrupted write
  const auto dash = name.find('-');
  if (dash == std::string::npos) return std::nullopt;
  std::uint64_t seq = 0;
  std::int64_t ms = 0;
  const char* end = name.data() + name.size() - 5;
  if (std::from_chars(name.data(), name.data() + dash, seq).ptr != name.data() + dash) return std::nullopt;
  if (std::from_chars(name.data() + dash + 1, end, ms).ptr != end) return std::nullopt;
  return waitingEvent{seq, Clock::TimePoint(std::chrono::milliseconds(ms)), path.string()};
}

}  // namespace

struct Outbox::Queue {
  agentRegistration registration;
  std::string dir;
  std::string shownURL;  // the URL with the event token masked, for log lines
  std::mutex mu;
  std::condition_variable_any changed;
  std::deque<waitingEvent> events;  // oldest first; guarded by mu
  Clock::TimePoint failingSince{};  // guarded by mu
  std::jthread task;                // last: stops before the rest goes
};

Outbox::Outbox(std::string directory, const Environment& env, const Clock& clock, OutboxBounds bounds,
               std::string eventToken)
    : directory_(std::move(directory)),
      env_(&env),
      clock_(&clock),
      bounds_(bounds),
      eventToken_(std::move(eventToken)) {}

Outbox::~Outbox() { stop(); }

Result<std::shared_ptr<Outbox::Queue>> Outbox::startQueue(const Target& target) {
  auto queue = std::make_shared<Queue>();
  queue->registration = target.registration;
  queue->dir = directory_ + "/" + registrationId(target.registration);
  queue->shownURL = redactEventToken(target.registration.URL, eventToken_);
  queue->failingSince = target.failingSince;
  if (auto status = fs::mkdirAll(queue->dir, 0700); !status) return fail(status.error());
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(queue->dir, ec))
    if (auto event = parseEventFileName(entry.path())) queue->events.push_back(*event);
  if (ec) return failf("reading {}: {}", queue->dir, ec.message());
  std::sort(queue->events.begin(), queue->events.end(),
            [](const waitingEvent& a, const waitingEvent& b) { return a.seq < b.seq; });
  if (!queue->events.empty()) {
    const std::uint64_t next = queue->events.back().seq + 1;
    std::uint64_t current = nextSeq_;
    while (current < next && !nextSeq_.compare_exchange_weak(current, next)) {
    }
    logf("relay: {} events waiting for {}", queue->events.size(), queue->shownURL);
  }
  Queue* raw = queue.get();
  queue->task = std::jthread([this, raw](std::stop_token stop) { deliver(stop, *raw); });
  return queue;
}

Status Outbox::open(const std::vector<Target>& targets) {
  if (auto status = fs::mkdirAll(directory_, 0700); !status) return status;
  std::set<std::string> known;
  for (const Target& target : targets) {
    auto queue = startQueue(target);
    if (!queue) return fail(queue.error());
    std::lock_guard lock(mu_);
    queues_[registrationId(target.registration)] = *queue;
    known.insert(registrationId(target.registration));
  }
  // Left behind when a removal was cut short.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(directory_, ec))
    if (entry.is_directory() && !known.contains(entry.path().filename().string()))
      std::filesystem::remove_all(entry.path(), ec);
  return {};
}

Status Outbox::add(const Target& target) {
  auto queue = startQueue(target);
  if (!queue) return fail(queue.error());
  std::lock_guard lock(mu_);
  queues_[registrationId(target.registration)] = *queue;
  return {};
}

void Outbox::remove(const agentRegistration& registration) {
  std::shared_ptr<Queue> queue;
  {
    std::lock_guard lock(mu_);
    auto it = queues_.find(registrationId(registration));
    if (it == queues_.end()) return;
    queue = it->second;
    queues_.erase(it);
  }
  queue->task = {};  // stops and joins the delivery task
  std::error_code ec;
  std::filesystem::remove_all(queue->dir, ec);
  if (ec) logf("relay: removing {}: {}", queue->dir, ec.message());
}

Status Outbox::enqueue(const std::vector<agentRegistration>& targets, const std::string& body) {
  const std::uint64_t seq = nextSeq_++;
  const Clock::TimePoint received = clock_->now();
  for (const agentRegistration& target : targets) {
    std::shared_ptr<Queue> queue;
    {
      std::lock_guard lock(mu_);
      auto it = queues_.find(registrationId(target));
      if (it == queues_.end()) continue;
      queue = it->second;
    }
    waitingEvent event{seq, received, queue->dir + "/" + eventFileName(seq, received)};
    if (auto status = fs::atomicReplace(event.path, body, 0600); !status) return status;
    std::lock_guard lock(queue->mu);
    dropOld(*queue, bounds_.maxEvents - 1);
    queue->events.push_back(std::move(event));
    queue->changed.notify_all();
  }
  return {};
}

void Outbox::dropOld(Queue& queue, std::size_t keep) {
  while (queue.events.size() > keep) {
    ::unlink(queue.events.front().path.c_str());
    queue.events.pop_front();
    ++dropped_;
    countDropped("limit");
    logf("relay: dropped the oldest event waiting for {}: more than {} waiting", queue.shownURL,
         bounds_.maxEvents);
  }
}

void Outbox::deliver(std::stop_token stop, Queue& queue) {
  const HttpClient client(
      *env_, HttpClientOptions{.timeout = kDeliveryLimit, .maxBodyBytes = 65536, .target = "listener"});
  auto pause = bounds_.firstRetry;
  std::unique_lock lock(queue.mu);
  for (;;) {
    queue.changed.wait(lock, stop, [&] { return !queue.events.empty(); });
    if (stop.stop_requested()) return;
    const auto now = clock_->now();
    while (!queue.events.empty() && now - queue.events.front().received > bounds_.maxAge) {
      ::unlink(queue.events.front().path.c_str());
      queue.events.pop_front();
      ++dropped_;
      countDropped("age");
      logf("relay: dropped an event waiting for {}: older than {}", queue.shownURL,
           formatDuration(bounds_.maxAge));
    }
    if (queue.events.empty()) continue;
    const waitingEvent event = queue.events.front();
    lock.unlock();

    Status outcome;
    if (auto body = fs::readFile(event.path); !body) {
      outcome = fail(body.error());
    } else {
      HttpRequest request{.method = "POST", .url = queue.registration.URL, .body = std::move(*body)};
      request.headers.set("Content-Type", "application/json");
      addEventToken(request.headers, eventToken_);
      auto answer = client.send(request, stop);
      if (!answer)
        outcome = fail(answer.error());
      else if (answer->status / 100 != 2)
        outcome = failf("listener answered HTTP {}", answer->status);
    }
    lock.lock();
    if (stop.stop_requested()) return;
    const bool stillWaiting = !queue.events.empty() && queue.events.front().seq == event.seq;
    if (outcome || !stillWaiting) {
      // Delivered, or dropped for a bound while it was on its way.
      if (stillWaiting) {
        ::unlink(event.path.c_str());
        queue.events.pop_front();
      }
      if (outcome) {
        ++delivered_;
        countDelivered();
        if (queue.failingSince != Clock::TimePoint{}) logf("relay: {} answers again", queue.shownURL);
        queue.failingSince = {};
        pause = bounds_.firstRetry;
      }
      continue;
    }
    if (queue.failingSince == Clock::TimePoint{}) queue.failingSince = clock_->now();
    countRetry();
    logf("relay: delivery to {} failed, next attempt in {}: {}", queue.shownURL, formatDuration(pause),
         redactEventToken(outcome.error().message(), eventToken_));
    queue.changed.wait_for(lock, stop, pause, [] { return false; });
    pause = std::min(pause * 2, bounds_.maxRetry);
  }
}

std::size_t Outbox::waiting() const {
  std::size_t total = 0;
  std::lock_guard lock(mu_);
  for (const auto& [id, queue] : queues_) {
    std::lock_guard queueLock(queue->mu);
    total += queue->events.size();
  }
  return total;
}

std::map<std::string, Clock::TimePoint> Outbox::failing() const {
  std::map<std::string, Clock::TimePoint> out;
  std::lock_guard lock(mu_);
  for (const auto& [id, queue] : queues_) {
    std::lock_guard queueLock(queue->mu);
    if (queue->failingSince != Clock::TimePoint{}) out[id] = queue->failingSince;
  }
  return out;
}

void Outbox::stop() {
  std::lock_guard lock(mu_);
  for (auto& [id, queue] : queues_) queue->task.request_stop();
  for (auto& [id, queue] : queues_)
    if (queue->task.joinable()) queue->task.join();
}

}  // namespace korva::relay
