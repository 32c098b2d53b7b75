#include "dispatcher/dispatcher.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/fs.h"
#include "base/log.h"
#include "base/strings.h"
#include "dispatcher/metrics.h"
#include "dispatcher/state_file.h"

namespace korva::dispatcher {

Dispatcher::Dispatcher(const Environment& env, Clock& clock, std::string repo, std::string selfURL,
                       std::string relayURL, std::string matrixBotToken, const std::vector<SlotConfig>& slots,
                       std::shared_ptr<ForgejoCommenter> commenter, std::string stateFile)
    : repo(std::move(repo)),
      selfURL(std::move(selfURL)),
      relayURL(std::move(relayURL)),
      matrixBotToken(std::move(matrixBotToken)),
      commenter(std::move(commenter)),
      // A slot's answers are a few bytes by nature and are read under `mu`: a larger one is refused.
      client(env,
             HttpClientOptions{
                 .timeout = std::chrono::seconds(5), .maxBodyBytes = kSlotAnswerLimit, .target = "slot"}),
      stateFile(std::move(stateFile)),
      clock(clock) {
  auto* http = dynamic_cast<HTTPCommenter*>(this->commenter.get());
  for (const SlotConfig& config : slots) {
    this->slots[config.Name] = slotState{.Config = config};
    if (!config.Token.empty() && http)
      slotCommenters[config.Name] =
          std::make_shared<HTTPCommenter>(http->BaseURL, config.Token, http->Client);
  }
  std::lock_guard lock(mu);
  publishView();
}

Dispatcher::~Dispatcher() {
  stop();
  tasks.waitAll();
}

void Dispatcher::stop() {
  // First, without `mu`: the routing holding it is in a slot call that this cuts short.
  stopSource.request_stop();
  // Taken and released, so that a routing that checked for the stop just before it began to wait is
  // waiting by now, and is woken.
  { std::lock_guard lock(mu); }
  drainSettled.notify_all();
}

void Dispatcher::save() {
  std::lock_guard saving(saveMu);
  dispatcherState state;
  {
    std::lock_guard lock(mu);
    // Under saveMu, so views are published in the order of the changes.
    publishView();
    if (stateFile.empty()) return;
    for (const auto& [name, slot] : slots)
      state.slots[name] = persistedSlot{.Status = slot.Status,
                                        .AssignedIssue = slot.AssignedIssue,
                                        .AssignedRepo = slot.AssignedRepo,
                                        .AssignedAt = slot.AssignedAt,
                                        .OpenedPR = slot.OpenedPR};
    // Elements out for delivery are still queued as far as a restart is concerned: a delivery that
    // fails puts them back, and a crash meanwhile must not lose them.
    for (const drainInFlight& taken : draining) state.queue.push_back(taken.work);
    for (queuedWork& work : queue.snapshot()) state.queue.push_back(std::move(work));
    state.matrixSync = matrixCheckpoint;
  }
  // Readers see the old or the new file whole, also after a crash.
  const auto start = std::chrono::steady_clock::now();
  auto status = fs::atomicReplace(stateFile, encodeState(state), 0600);
  observeStateSave(std::chrono::steady_clock::now() - start);
  if (!status) {
    // After a failed directory sync the new state is in place, only not yet safe from a crash.
    const Error& error = status.error();
    const char* step = error.is<fs::RenameFailed>() ? "rename" : error.is<fs::NotSynced>() ? "sync" : "write";
    logf("dispatcher: save: {} failed: {}", step, error.message());
  }
}

void Dispatcher::saveMatrixPosition(matrix::syncCheckpoint position) {
  position.savedAt = clock.now();
  {
    std::lock_guard lock(mu);
    matrixCheckpoint = std::move(position);
  }
  save();
}

std::optional<matrix::syncCheckpoint> Dispatcher::matrixPosition() const {
  std::lock_guard lock(mu);
  return matrixCheckpoint;
}

void Dispatcher::load() {
  if (stateFile.empty()) return;
  if (auto ledger = DeliveryLedger::open(deliveriesPath(stateFile)))
    deliveries = std::move(*ledger);
  else
    logf("dispatcher: load: {} (delivery ids kept in memory only)", ledger.error().message());
  // Only a file of this user that no one else may write: its queue is handed to the slots.
  auto bytes = fs::readOwnFile(stateFile, fs::kWritableByOthers);
  if (!bytes) {
    if (!bytes.error().is<fs::NotFound>()) logf("dispatcher: load: read failed: {}", bytes.error().message());
    return;
  }
  auto state = decodeState(*bytes);
  if (!state) {
    logf("dispatcher: load: unmarshal failed: {}", state.error().message());
    return;
  }
  std::unique_lock lock(mu);
  matrixCheckpoint = state->matrixSync;
  for (const auto& [name, stored] : state->slots) {
    auto it = slots.find(name);
    if (it == slots.end()) {
      logf("dispatcher: load: ignoring state for unknown slot {}", goQuote(name));
      continue;
    }
    slotState& slot = it->second;
    slot.OpenedPR = stored.OpenedPR;
    if (stored.Status != kStatusBusy) continue;
    const SlotConfig config = slot.Config;
    lock.unlock();
    Status identity = verifySlotIdentity(config);
    lock.lock();
    if (!identity) {
      logf("dispatcher: load: slot {} was busy (issue={}) but healthz failed ({}) — marking free", name,
           stored.AssignedIssue, identity.error().message());
      continue;
    }
    slot.Status = kStatusBusy;
    slot.AssignedIssue = stored.AssignedIssue;
    slot.AssignedRepo = stored.AssignedRepo;
    slot.AssignedAt = stored.AssignedAt;
    logf("dispatcher: load: restored slot {} busy (issue={} repo={})", name, stored.AssignedIssue,
         stored.AssignedRepo);
  }
  if (!state->queue.empty()) {
    for (queuedWork& work : state->queue) queue.append(std::move(work));
    logf("dispatcher: load: restored {} queued items", state->queue.size());
  }
  publishView();
}

DeliveryLedger::Claim Dispatcher::claimDelivery(const wakeupEvent& event) {
  return deliveries->claim(event.Delivery, stopToken());
}

void Dispatcher::settleDelivery(const wakeupEvent& event, bool actedOn) {
  if (actedOn)
    rememberDelivery(event);
  else
    deliveries->release(event.Delivery);
}

void Dispatcher::rememberDelivery(const wakeupEvent& event) {
  if (auto status = deliveries->record(event.Delivery); !status)
    logf("dispatcher: recording delivery {} failed: {}", event.Delivery, status.error().message());
}

void Dispatcher::publishView() {
  std::lock_guard view(viewMu);
  viewSlots = slots;
  viewQueue = queue.snapshot();
}

std::map<std::string, slotState> Dispatcher::publishedSlots(std::size_t* queueLength) const {
  std::lock_guard view(viewMu);
  if (queueLength) *queueLength = viewQueue.size();
  return viewSlots;
}

std::vector<queuedWork> Dispatcher::publishedQueue() const {
  std::lock_guard view(viewMu);
  return viewQueue;
}

Dispatcher::FreeOutcome Dispatcher::markSlotFree(const std::string& name,
                                                 const std::optional<finishedWork>& finished) {
  const auto names = [&](const std::string& repo, std::int64_t issue) {
    return !finished || (finished->repo == repo && finished->issue == issue);
  };
  std::lock_guard lock(mu);
  auto it = slots.find(name);
  if (it == slots.end()) return FreeOutcome::unknownSlot;
  slotState& slot = it->second;
  // The drain records its assignment when its delivery ends; freeing the slot now would be overwritten
  // by it, leaving the slot busy on work its agent has finished.
  for (drainInFlight& taken : draining)
    if (taken.slot == name && !taken.followUp) {
      if (!names(taken.work.Evt.Repo, taken.work.Evt.Issue)) return FreeOutcome::otherWork;
      taken.freed = true;
      return FreeOutcome::afterDrain;
    }
  if (slot.Status == kStatusBusy && !names(slot.AssignedRepo, slot.AssignedIssue))
    return FreeOutcome::otherWork;
  slot.Status = kStatusFree;
  slot.AssignedIssue = 0;
  slot.AssignedRepo.clear();
  slot.AssignedAt = Timestamp{};
  publishView();
  return FreeOutcome::freed;
}

bool Dispatcher::recordOpenedPR(const std::string& name, std::int64_t pr) {
  std::lock_guard lock(mu);
  auto it = slots.find(name);
  if (it == slots.end()) return false;
  it->second.OpenedPR = pr;
  publishView();
  return true;
}

std::map<std::string, slotState> Dispatcher::slotsSnapshot(std::size_t* queueLength) const {
  std::lock_guard lock(mu);
  if (queueLength) *queueLength = queue.size();
  return slots;
}

std::vector<queuedWork> Dispatcher::queueSnapshot() const {
  std::lock_guard lock(mu);
  return queue.snapshot();
}

std::vector<SlotConfig> Dispatcher::slotConfigs() const {
  std::vector<SlotConfig> configs;
  std::lock_guard lock(mu);
  for (const auto& [name, slot] : slots) configs.push_back(slot.Config);
  return configs;
}

std::shared_ptr<ForgejoCommenter> Dispatcher::commenterFor(const std::string& slotName) const {
  auto it = slotCommenters.find(slotName);
  return it != slotCommenters.end() ? it->second : commenter;
}

slotState* Dispatcher::findFreeSlot(std::string_view skip) {
  for (auto& [name, slot] : slots)
    if (slot.Status == kStatusFree && name != skip && !reservedByDrain(name)) return &slot;
  return nullptr;
}

bool Dispatcher::reservedByDrain(const std::string& slotName) const {
  return std::any_of(draining.begin(), draining.end(),
                     [&](const drainInFlight& taken) { return taken.slot == slotName; });
}

void Dispatcher::waitForDrainOf(std::unique_lock<std::mutex>& lock, const std::string& repo,
                                std::int64_t issue) {
  drainSettled.wait(lock, [&] {
    return stopping() || std::none_of(draining.begin(), draining.end(), [&](const drainInFlight& taken) {
             return taken.work.Evt.Repo == repo && taken.work.Evt.Issue == issue;
           });
  });
}

slotState* Dispatcher::findBusySlot(const std::string& repo, std::int64_t issue) {
  for (auto& [name, slot] : slots)
    if (slot.Status == kStatusBusy && slot.AssignedRepo == repo && slot.AssignedIssue == issue) return &slot;
  return nullptr;
}

void Dispatcher::assign(slotState& slot, const wakeupEvent& event) {
  slot.Status = kStatusBusy;
  slot.AssignedIssue = event.Issue;
  slot.AssignedRepo = event.Repo;
  slot.AssignedAt = now();
}

Timestamp Dispatcher::now() const { return inLocal(clock.now()); }

void Dispatcher::startDrain() {
  // The queue keeps its head when no thread can be had: the next free slot drains it.
  if (!tasks.start([this] { tryDrainQueue(); })) logf("dispatcher: drain not started: no thread available");
}

void Dispatcher::scheduleDrainRetry() {
  {
    std::lock_guard lock(mu);
    if (drainRetryPending || stopping()) return;
    drainRetryPending = true;
  }
  const bool started = tasks.start([this] {
    {
      std::unique_lock lock(mu);
      drainSettled.wait_for(lock, stopToken(), kDrainRetryDelay, [] { return false; });
      drainRetryPending = false;
    }
    tryDrainQueue();
  });
  if (!started) {
    std::lock_guard lock(mu);
    drainRetryPending = false;
  }
}

}  // namespace korva::dispatcher
