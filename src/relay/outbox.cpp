/*
 * Delivers events to registered listeners through one queue and one thread per registration,
 * backed by a shared journal. An event is appended to the journal first, then pushed to the queue
 * of each target, whose thread posts the front event until it succeeds or is dropped, and settles
 * it in the journal. Locks are taken in the order mu_, a queue's mu, the journal's own mutex. open
 * must come before enqueue, because the journal takes no events until then.
 */
#include "relay/outbox.h"

#include <algorithm>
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
#include "relay/legacy_outbox.h"
#include "relay/metrics.h"
#include "relay/registrations.h"

namespace korva::relay {
namespace {

using namespace std::chrono_literals;

// A listener answers with a few bytes; one that takes longer than this is tried again later.
constexpr auto kDeliveryLimit = 10s;

// The body is shared between the journal and all queues the event waits in, so it is held in
// memory once. seq identifies the event in the journal and tells deliver whether the front changed
// during a send.
struct waitingEvent {
  std::uint64_t seq = 0;
  Clock::TimePoint received{};
  std::shared_ptr<const std::string> body;
};

}  // namespace

// One registration's events and the thread that sends them. A zero failingSince means no failing
// spell is under way.
struct Outbox::Queue {
  agentRegistration registration;
  std::string id;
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
      eventToken_(std::move(eventToken)),
      journal_(directory_ + "/journal") {}

Outbox::~Outbox() { stop(); }

// The events and failingSince are filled in before the thread starts, so this needs no lock. The
// waiting list must be oldest first, since its order becomes the delivery order.
std::shared_ptr<Outbox::Queue> Outbox::startQueue(const Target& target,
                                                  const std::vector<journalEvent>& waiting) {
  auto queue = std::make_shared<Queue>();
  queue->registration = target.registration;
  queue->id = registrationId(target.registration);
  queue->shownURL = redactEventToken(target.registration.URL, eventToken_);
  queue->failingSince = target.failingSince;
  for (const journalEvent& event : waiting)
    if (event.waiting.contains(queue->id)) queue->events.push_back({event.seq, event.received, event.body});
  if (!queue->events.empty()) logf("relay: {} events waiting for {}", queue->events.size(), queue->shownURL);
  // The task gets a plain pointer: a shared_ptr held by the queue's own thread would be a cycle
  // that keeps the queue alive for good.
  Queue* raw = queue.get();
  queue->task = std::jthread([this, raw](std::stop_token stop) { deliver(stop, *raw); });
  return queue;
}

Status Outbox::open(const std::vector<Target>& targets) {
  if (auto status = fs::mkdirAll(directory_, 0700); !status) return status;
  std::set<std::string> known;
  for (const Target& target : targets) known.insert(registrationId(target.registration));
  auto waiting = journal_.open(known);
  if (!waiting) return fail(waiting.error());
  // The journal returns its events by ascending number, so the last has the highest: after 5 and
  // 9, numbering goes on at 10.
  if (!waiting->empty()) nextSeq_ = waiting->back().seq + 1;
  auto legacy = readLegacyOutbox(directory_, known);
  if (!legacy) return fail(legacy.error());
  // Old numbers could collide with those in the journal, so these events are renumbered behind
  // them. If the journal ends at 9, old events 3 and 4 become 10 and 11, and the combined list
  // stays in ascending order.
  for (journalEvent& event : legacy->events) {
    event.seq = nextSeq_++;
    if (auto status = journal_.append(event); !status) return status;
    waiting->push_back(std::move(event));
  }
  // Reached only when every old event has been appended; a failed append returns earlier and
  // leaves the directories as they were.
  for (const std::string& directory : legacy->directories) {
    std::error_code ec;
    std::filesystem::remove_all(directory, ec);
    if (ec) logf("relay: removing {}: {}", directory, ec.message());
  }
  // Delivery starts last, so a failure in an earlier step returns with no thread running.
  std::lock_guard lock(mu_);
  for (const Target& target : targets)
    queues_[registrationId(target.registration)] = startQueue(target, *waiting);
  return {};
}

Status Outbox::add(const Target& target) {
  auto queue = startQueue(target, {});
  std::lock_guard lock(mu_);
  queues_[queue->id] = queue;
  return {};
}

void Outbox::remove(const agentRegistration& registration) {
  std::shared_ptr<Queue> queue;
  {
    // The queue leaves the map under the lock, but its thread is joined after the lock is
    // released, so a slow request does not hold up the other registrations.
    std::lock_guard lock(mu_);
    auto it = queues_.find(registrationId(registration));
    if (it == queues_.end()) return;
    queue = it->second;
    queues_.erase(it);
  }
  queue->task = {};  // stops and joins the delivery task
  // Without these records, registering the same listener again could bring the old events back
  // after a restart.
  for (const waitingEvent& event : queue->events) journal_.settle(event.seq, queue->id);
}

Status Outbox::enqueue(const std::vector<agentRegistration>& targets, const std::string& body) {
  journalEvent event{
      .seq = nextSeq_++, .received = clock_->now(), .body = std::make_shared<const std::string>(body)};
  std::vector<std::shared_ptr<Queue>> queues;
  {
    std::lock_guard lock(mu_);
    for (const agentRegistration& target : targets)
      if (auto it = queues_.find(registrationId(target)); it != queues_.end()) {
        queues.push_back(it->second);
        event.waiting.insert(it->first);
      }
  }
  // Targets without a queue are skipped. If none has one, nothing is written and the sequence
  // number stays unused.
  if (queues.empty()) return {};
  // The append comes before any push: settle ignores events the journal does not know, and a
  // failed append must not leave an event in some queues.
  if (auto status = journal_.append(event); !status) return status;
  for (const auto& queue : queues) {
    std::lock_guard lock(queue->mu);
    // Makes room for the event about to be pushed: with a bound of 10000, the queue is cut to 9999
    // and then holds 10000 again.
    dropOld(*queue, bounds_.maxEvents - 1);
    queue->events.push_back({event.seq, event.received, event.body});
    queue->changed.notify_all();
  }
  return {};
}

// This can remove the very event deliver is sending, because the queue is unlocked during the
// request.
void Outbox::dropOld(Queue& queue, std::size_t keep) {
  while (queue.events.size() > keep) {
    journal_.settle(queue.events.front().seq, queue.id);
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
    // The wait also ends on a stop request, possibly with an empty queue, so the stop is checked
    // before the front is read.
    queue.changed.wait(lock, stop, [&] { return !queue.events.empty(); });
    if (stop.stop_requested()) return;
    const auto now = clock_->now();
    // Age is checked before each attempt, retries included. The front is the oldest, so the loop
    // can end at the first event within the bound; one exactly maxAge old is still sent.
    while (!queue.events.empty() && now - queue.events.front().received > bounds_.maxAge) {
      journal_.settle(queue.events.front().seq, queue.id);
      queue.events.pop_front();
      ++dropped_;
      countDropped("age");
      logf("relay: dropped an event waiting for {}: older than {}", queue.shownURL,
           formatDuration(bounds_.maxAge));
    }
    if (queue.events.empty()) continue;
    // A copy, because the deque may change once the lock is released; it also keeps the body alive
    // during the request.
    const waitingEvent event = queue.events.front();
    lock.unlock();

    Status outcome;
    HttpRequest request{.method = "POST", .url = queue.registration.URL, .body = *event.body};
    request.headers.set("Content-Type", "application/json");
    addEventToken(request.headers, eventToken_);
    auto answer = client.send(request, stop);
    if (!answer)
      outcome = fail(answer.error());
    else if (answer->status / 100 != 2)
      outcome = failf("listener answered HTTP {}", answer->status);
    lock.lock();
    // A stop during the request leaves the event unsettled even if the listener answered, so it
    // can be sent again after a restart.
    if (stop.stop_requested()) return;
    const bool stillWaiting = !queue.events.empty() && queue.events.front().seq == event.seq;
    // A failed event that was dropped meanwhile needs no retry, so the loop goes straight to the
    // next one without a pause.
    if (outcome || !stillWaiting) {
      // Delivered, or dropped for a bound while it was on its way.
      if (stillWaiting) {
        journal_.settle(event.seq, queue.id);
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
    // Set only at the first failure of a spell, so later retries keep the moment it began.
    if (queue.failingSince == Clock::TimePoint{}) queue.failingSince = clock_->now();
    countRetry();
    logf("relay: delivery to {} failed, next attempt in {}: {}", queue.shownURL, formatDuration(pause),
         redactEventToken(outcome.error().message(), eventToken_));
    // The predicate is never true, so newly queued events do not cut the pause short; only the
    // timeout or a stop ends it. With the default bounds the pauses run 1, 2, 4, 8, 16, 32 and
    // then 60 seconds.
    queue.changed.wait_for(lock, stop, pause, [] { return false; });
    pause = std::min(pause * 2, bounds_.maxRetry);
  }
}

// An event waiting for two registrations counts twice.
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

// All threads are asked to stop before the first join, so their last requests wind down together.
// Joining with mu_ held cannot deadlock because deliver never takes mu_. A second call finds
// nothing joinable, so the destructor may follow an explicit stop.
void Outbox::stop() {
  std::lock_guard lock(mu_);
  for (auto& [id, queue] : queues_) queue->task.request_stop();
  for (auto& [id, queue] : queues_)
    if (queue->task.joinable()) queue->task.join();
}

}  // namespace korva::relay
