/*
 * Keeps the registrations in memory, their file on disk and the outbox in step. open() loads the
 * file, hands the registrations to the outbox and then starts the thread that runs
 * checkFailures(). add() and remove() change the list, save it and only then tell the outbox, all
 * under mu_. route() picks its targets and enqueues under the same lock, so no registration can go
 * between being chosen and being queued for.
 */
#include "relay/event_router.h"

#include <algorithm>

#include "base/fs.h"
#include "base/log.h"
#include "base/time.h"
#include "core/event_token.h"

namespace korva::relay {
namespace {

constexpr auto kFailureCheckInterval = std::chrono::seconds(5);

// The zero time point stands for "not failing" and is written as empty text; parseMoment()
// reverses this, and takes text it cannot read as not failing too.
std::string formatMoment(Clock::TimePoint moment) {
  return moment == Clock::TimePoint{} ? "" : formatRFC3339(inUtc(moment));
}

Clock::TimePoint parseMoment(const std::string& text) {
  if (text.empty()) return {};
  auto parsed = parseRFC3339(text);
  if (!parsed) return {};
  return Clock::TimePoint(parsed->utcSeconds.time_since_epoch());
}

}  // namespace

EventRouter::EventRouter(RouterSettings settings, const Environment& env, const Clock& clock)
    : settings_(std::move(settings)),
      clock_(&clock),
      registrationsFile_(settings_.dataDir + "/registrations.json"),
      outbox_(settings_.dataDir + "/outbox", env, clock, settings_.bounds, settings_.eventToken) {}

EventRouter::~EventRouter() { stop(); }

Status EventRouter::open() {
  if (auto status = fs::mkdirAll(settings_.dataDir, 0700); !status) return status;
  auto loaded = loadRegistrations(registrationsFile_);
  if (!loaded) return fail(loaded.error());
  std::vector<Outbox::Target> targets;
  for (const storedRegistration& stored : *loaded)
    targets.push_back({stored.Registration, parseMoment(stored.FailingSince)});
  {
    std::lock_guard lock(mu_);
    registrations_ = std::move(*loaded);
    if (auto status = outbox_.open(targets); !status) return status;
  }
  // Started only once the list and the outbox are loaded, so a check never runs on a half-opened
  // router.
  failureWatch_ = std::jthread([this](std::stop_token stop) { watchFailures(stop); });
  return {};
}

Status EventRouter::save() { return saveRegistrations(registrationsFile_, registrations_); }

Result<bool> EventRouter::add(const agentRegistration& registration) {
  std::lock_guard lock(mu_);
  const auto same = [&](const storedRegistration& s) { return s.Registration == registration; };
  if (std::any_of(registrations_.begin(), registrations_.end(), same)) return false;
  registrations_.push_back({registration, ""});
  if (auto status = save(); !status) {
    // The new entry is the last one, so this undoes exactly the push_back above and memory matches
    // the file again.
    registrations_.pop_back();
    return fail(status.error());
  }
  if (auto status = outbox_.add({registration, {}}); !status) return fail(status.error());
  return true;
}

Result<bool> EventRouter::remove(const agentRegistration& registration) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(registrations_.begin(), registrations_.end(),
                         [&](const storedRegistration& s) { return s.Registration == registration; });
  if (it == registrations_.end()) return false;
  // Copied before the erase so that a failed save can put it back; it then returns at the end of
  // the list, not in its old place.
  const storedRegistration removed = *it;
  registrations_.erase(it);
  if (auto status = save(); !status) {
    registrations_.push_back(removed);
    return fail(status.error());
  }
  outbox_.remove(registration);
  return true;
}

std::vector<agentRegistration> EventRouter::registrations() const {
  std::lock_guard lock(mu_);
  std::vector<agentRegistration> out;
  for (const storedRegistration& stored : registrations_) out.push_back(stored.Registration);
  return out;
}

Result<std::size_t> EventRouter::route(const eventKey& event, const std::string& body) {
  std::lock_guard lock(mu_);
  std::vector<agentRegistration> targets;
  for (const storedRegistration& stored : registrations_)
    if (wants(stored.Registration, event)) targets.push_back(stored.Registration);
  if (targets.empty()) return 0;
  if (auto status = outbox_.enqueue(targets, body); !status) return fail(status.error());
  return targets.size();
}

void EventRouter::checkFailures() {
  const auto failing = outbox_.failing();
  const auto now = clock_->now();
  std::lock_guard lock(mu_);
  bool changed = false;
  std::vector<agentRegistration> givenUp;
  for (storedRegistration& stored : registrations_) {
    auto it = failing.find(registrationId(stored.Registration));
    const Clock::TimePoint since = it == failing.end() ? Clock::TimePoint{} : it->second;
    // With the default of 24 hours, a listener failing since 10:00 is kept at 09:59:59 the next
    // day and dropped from 10:00:00 on.
    if (since != Clock::TimePoint{} && now - since >= settings_.giveUpAfter) {
      // Collected here and erased later, since erasing now would invalidate the loop's iterators.
      givenUp.push_back(stored.Registration);
      continue;
    }
    // A recovered listener has no entry in the map, so its text becomes empty again. Comparing the
    // texts spares a rewrite of the file on rounds where nothing changed.
    if (std::string text = formatMoment(since); text != stored.FailingSince) {
      stored.FailingSince = text;
      changed = true;
    }
  }
  for (const agentRegistration& registration : givenUp) {
    // at() finds its entry: a registration gets into givenUp only through a moment found in this
    // same map.
    logf("relay: dropping the registration of {} for {}: its listener has failed since {}",
         redactEventToken(registration.URL, settings_.eventToken), registration.Repo,
         formatMoment(failing.at(registrationId(registration))));
    std::erase_if(registrations_,
                  [&](const storedRegistration& s) { return s.Registration == registration; });
    changed = true;
  }
  if (changed)
    if (auto status = save(); !status) logf("relay: saving registrations: {}", status.error().message());
  for (const agentRegistration& registration : givenUp) outbox_.remove(registration);
}

void EventRouter::watchFailures(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any wake;
  std::unique_lock lock(mu);
  // The predicate is constantly false, so wait_for() returns false on a timeout and on a stop
  // alike; the second condition tells them apart. A stop request ends the wait at once. The mutex
  // is local because the wait needs one, not to guard data.
  while (!wake.wait_for(lock, stop, kFailureCheckInterval, [] { return false; }) && !stop.stop_requested())
    checkFailures();
}

void EventRouter::stop() {
  // Assigning an empty jthread requests a stop and joins the old thread, so no check is still
  // using the outbox when it is stopped.
  failureWatch_ = {};
  outbox_.stop();
}

}  // namespace korva::relay
