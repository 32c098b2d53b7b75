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
#include "dispatcher/state_file_store.h"

namespace korva::dispatcher {

Dispatcher::Dispatcher(const Environment& env, Clock& clock, std::string repo, std::string selfURL,
                       std::string relayURL, std::string matrixBotToken, const std::vector<SlotConfig>& slots,
                       std::shared_ptr<ForgejoCommenter> commenter, std::string stateFile)
    : Dispatcher(env, clock, std::move(repo), std::move(selfURL), std::move(relayURL),
                 std::move(matrixBotToken), slots, std::move(commenter), storeForStateFile(stateFile)) {}

Dispatcher::Dispatcher(const Environment& env, Clock& clock, std::string repo, std::string selfURL,
                       std::string relayURL, std::string matrixBotToken, const std::vector<SlotConfig>& slots,
                       std::shared_ptr<ForgejoCommenter> commenter, std::unique_ptr<StateStore> store)
    : repo(std::move(repo)),
      selfURL(std::move(selfURL)),
      relayURL(std::move(relayURL)),
      matrixBotToken(std::move(matrixBotToken)),
      commenter(std::move(commenter)),
      // A slot's answers are a few bytes by nature and are read under `mu`: a larger one is refused.
      client(env,
             HttpClientOptions{
                 .timeout = std::chrono::seconds(5), .maxBodyBytes = kSlotAnswerLimit, .target = "slot"}),
      store(std::move(store)),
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
  std::uint64_t sequence;
  {
    std::lock_guard lock(mu);
    // Under saveMu, so views are published in the order of the changes.
    publishView();
    state = snapshot();
    sequence = ++snapshots;
  }
  write(state, sequence);
}

bool Dispatcher::storeAhead() {
  if (!store->shared()) return true;
  write(snapshot(), ++snapshots);
  return !stateLost();
}

dispatcherState Dispatcher::snapshot() const {
  dispatcherState state;
  for (const auto& [name, slot] : slots)
    state.slots[name] = persistedSlot{.Status = slot.Status,
                                      .AssignedIssue = slot.AssignedIssue,
                                      .AssignedRepo = slot.AssignedRepo,
                                      .AssignedDelivery = slot.AssignedDelivery,
                                      .AssignedAt = slot.AssignedAt,
                                      .OpenedPR = slot.OpenedPR};
  // Elements out for delivery are still queued as far as a restart is concerned: a delivery that
  // fails puts them back, and a crash meanwhile must not lose them.
  for (const drainInFlight& taken : draining) state.queue.push_back(taken.work);
  for (queuedWork& work : queue.snapshot()) state.queue.push_back(std::move(work));
  state.matrixSync = matrixCheckpoint;
  return state;
}

void Dispatcher::write(const dispatcherState& state, std::uint64_t sequence) {
  std::lock_guard writing(writeMu);
  // A later snapshot is stored already (storeAhead writes while save() waits between its snapshot and
  // its write): this older one must not replace it.
  if (sequence <= written) return;
  const auto start = std::chrono::steady_clock::now();
  auto status = store->save(state);
  observeStateSave(std::chrono::steady_clock::now() - start);
  if (!status) return writeFailed("dispatcher: save: ", status.error());
  written = sequence;
}

void Dispatcher::writeFailed(std::string_view prefix, const Error& error) {
  logLine(std::string(prefix) + error.message());
  if (!error.is<StateUnavailable>() || stateLost_.exchange(true)) return;
  logLine("dispatcher: no longer acting: the stored state is out of reach or held by another dispatcher");
  stop();
  if (onStateLost) onStateLost();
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

Status Dispatcher::load() {
  if (auto ledger = store->openDeliveries()) {
    deliveries = std::move(*ledger);
  } else {
    if (ledger.error().is<StateUnavailable>()) return fail(ledger.error());
    logf("dispatcher: load: {} (delivery ids kept in memory only)", ledger.error().message());
  }
  auto stored = store->load();
  if (!stored) {
    if (stored.error().is<StateUnavailable>()) return fail(stored.error());
    logf("dispatcher: load: {}", stored.error().message());
    return {};
  }
  if (!*stored) return {};
  dispatcherState* state = &**stored;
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
    slot.AssignedDelivery = stored.AssignedDelivery;
    slot.AssignedAt = stored.AssignedAt;
    logf("dispatcher: load: restored slot {} busy (issue={} repo={})", name, stored.AssignedIssue,
         stored.AssignedRepo);
  }
  if (!state->queue.empty()) {
    for (queuedWork& work : state->queue) queue.append(std::move(work));
    logf("dispatcher: load: restored {} queued items", state->queue.size());
  }
  loadDrainTargets();
  publishView();
  return {};
}

DeliveryLedger::Claim Dispatcher::claimDelivery(const wakeupEvent& event) {
  return deliveries->claim(event.Delivery, stopToken());
}

void Dispatcher::settleDelivery(const wakeupEvent& event, bool actedOn) {
  if (actedOn)
    rememberDelivery(event.Delivery);
  else
    deliveries->release(event.Delivery);
}

void Dispatcher::rememberDelivery(const std::string& delivery) {
  if (auto status = deliveries->record(delivery); !status)
    writeFailed(fmt::format("dispatcher: recording delivery {} failed: ", delivery), status.error());
}

void Dispatcher::publishView() {
  static std::atomic<std::uint64_t> views = 0;
  std::lock_guard view(viewMu);
  viewSlots = slots;
  viewQueue = queue.snapshot();
  viewNumber.store(++views, std::memory_order_release);
}

std::map<std::string, slotState> Dispatcher::publishedSlots(std::size_t* queueLength,
                                                            std::uint64_t* number) const {
  std::lock_guard view(viewMu);
  if (queueLength) *queueLength = viewQueue.size();
  if (number) *number = viewNumber;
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
  std::string finishedDelivery;
  {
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
    finishedDelivery = std::exchange(slot.AssignedDelivery, {});
    slot.Status = kStatusFree;
    slot.AssignedIssue = 0;
    slot.AssignedRepo.clear();
    slot.AssignedAt = Timestamp{};
    publishView();
  }
  // The event that gave the work counts as acted on, if only now: a dispatcher that took it over from
  // one that died before recording it would otherwise give the finished work to a slot again when its
  // sender delivers it once more. Recorded before the free is saved, so that no crash leaves the free
  // stored without it.
  if (DeliveryLedger::usable(finishedDelivery) && !deliveries->seen(finishedDelivery))
    rememberDelivery(finishedDelivery);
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
  for (slotState* slot : freeSlots())
    if (slot->Config.Name != skip) return slot;
  return nullptr;
}

std::vector<slotState*> Dispatcher::freeSlots(std::string_view first) {
  std::vector<slotState*> out;
  std::vector<slotState*> pinnedSlots;
  for (auto& [name, slot] : slots) {
    if (slot.Status != kStatusFree || reservedByDrain(name)) continue;
    const bool isPinned =
        std::any_of(pinned.begin(), pinned.end(), [&](const drainTarget& pin) { return pin.Slot == name; });
    if (name == first)
      out.insert(out.begin(), &slot);
    else
      (isPinned ? pinnedSlots : out).push_back(&slot);
  }
  out.insert(out.end(), pinnedSlots.begin(), pinnedSlots.end());
  return out;
}

bool Dispatcher::reservedByDrain(const std::string& slotName) const {
  return std::any_of(draining.begin(), draining.end(),
                     [&](const drainInFlight& taken) { return taken.slot == slotName; });
}

std::vector<drainTarget>::iterator Dispatcher::pinnedTarget(const std::string& repo, std::int64_t issue) {
  return std::find_if(pinned.begin(), pinned.end(),
                      [&](const drainTarget& pin) { return pin.Repo == repo && pin.Issue == issue; });
}

void Dispatcher::saveDrainTargets() {
  std::lock_guard saving(saveMu);
  std::vector<drainTarget> targets;
  {
    std::lock_guard lock(mu);
    targets = pinned;
    for (const drainInFlight& taken : draining)
      targets.push_back({.Slot = taken.slot, .Repo = taken.work.Evt.Repo, .Issue = taken.work.Evt.Issue});
  }
  if (auto status = store->saveDrainTargets(targets); !status)
    logf("dispatcher: save: drain targets: {}", status.error().message());
}

void Dispatcher::loadDrainTargets() {
  auto targets = store->loadDrainTargets();
  if (!targets) {
    logf("dispatcher: load: drain targets: {}", targets.error().message());
    return;
  }
  const auto queued = queue.snapshot();
  for (drainTarget& target : *targets) {
    const bool isQueued = std::any_of(queued.begin(), queued.end(), [&](const queuedWork& work) {
      return work.Evt.Repo == target.Repo && work.Evt.Issue == target.Issue;
    });
    // Delivered after all (the state file says so), or a slot no longer configured.
    if (!isQueued || !slots.contains(target.Slot)) continue;
    logf("dispatcher: load: queued issue={} repo={} was out for delivery to slot {} — tried there first",
         target.Issue, target.Repo, target.Slot);
    pinned.push_back(std::move(target));
  }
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
  // A slot with other work no longer waits for an element pinned to it: that element goes elsewhere.
  std::erase_if(pinned, [&](const drainTarget& pin) { return pin.Slot == slot.Config.Name; });
  slot.Status = kStatusBusy;
  slot.AssignedIssue = event.Issue;
  slot.AssignedRepo = event.Repo;
  // Kept where the work is stored before the slot is sent it, for a dispatcher that takes over (see
  // markSlotFree); the state file keeps its own format.
  slot.AssignedDelivery = store->shared() ? event.Delivery : "";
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
