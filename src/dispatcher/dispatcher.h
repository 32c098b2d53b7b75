// The dispatcher's central object: the slot table with each slot's runtime state, the queue of waiting
// work, the commenters, the two locks and the state file. Routing (routing.cpp, matrix_routing.cpp) and
// the calls to slot listeners (slot_calls.cpp) are members too; the HTTP interface (http_api.h) drives it.
//
// Locks: `saveMu` serialises whole writes of the state file and is always taken before `mu`; `mu` guards
// the slot table and the queue. Routing holds `mu` across its calls to slot listeners; the queue drain
// releases it around them. Configuration is fixed before the HTTP server starts and read without a lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/environment.h"
#include "base/error.h"
#include "base/time.h"
#include "core/delivery_ledger.h"
#include "core/events.h"
#include "dispatcher/ack_queue.h"
#include "dispatcher/background_tasks.h"
#include "dispatcher/commenter.h"
#include "dispatcher/drain_targets.h"
#include "dispatcher/state_store.h"
#include "dispatcher/work_queue.h"
#include "matrix/sync.h"
#include "net/http_client.h"

namespace korva::dispatcher {

// One slot as configured on the command line.
struct SlotConfig {
  std::string Name;
  std::string URL;           // base address of its wakeup listener; "/wakeup" and "/healthz" are appended
  std::string Token;         // its own Forgejo token, may be empty
  std::string MatrixRoomID;  // its default Matrix reply room, may be empty

  bool operator==(const SlotConfig&) const = default;
};

// The largest answer read from a slot listener (/healthz, /wakeup).
inline constexpr std::size_t kSlotAnswerLimit = 65536;
inline constexpr std::string_view kStatusFree = "free";
inline constexpr std::string_view kStatusBusy = "busy";

// The runtime record of one slot.
struct slotState {
  SlotConfig Config;
  std::string Status{kStatusFree};  // "free" or "busy"
  std::int64_t AssignedIssue = 0;   // 0 when none, and for Matrix work
  std::string AssignedRepo;
  std::string AssignedDelivery;  // the delivery id of the event that gave the work, when it had one
  Timestamp AssignedAt;          // the zero time when none
  std::int64_t OpenedPR = 0;
};

// The instruction used when a command carries none.
inline constexpr std::string_view kPlaceholderIntent = "(no specific instructions)";

class Dispatcher {
 public:
  // NewDispatcher: every slot starts free (a later slot of the same name replaces an earlier one); a slot
  // with a token gets its own commenter when the default one is an HTTPCommenter. The environment and the
  // clock must outlive the dispatcher.
  Dispatcher(const Environment& env, Clock& clock, std::string repo, std::string selfURL,
             std::string relayURL, std::string matrixBotToken, const std::vector<SlotConfig>& slots,
             std::shared_ptr<ForgejoCommenter> commenter, std::string stateFile);
  // The same over another store than the state file.
  Dispatcher(const Environment& env, Clock& clock, std::string repo, std::string selfURL,
             std::string relayURL, std::string matrixBotToken, const std::vector<SlotConfig>& slots,
             std::shared_ptr<ForgejoCommenter> commenter, std::unique_ptr<StateStore> store);
  // Waits for the background tasks it started.
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Matrix routing mode: false delivers to any slot, true only to the slot bound to the message's room.
  // Set before serving.
  void setRoomBoundMatrix(bool bound) { roomBoundMatrix = bound; }
  // The shared event token: demanded by the state-changing routes and sent with every call to a slot
  // listener. Empty: no token. Set before serving.
  void setEventToken(std::string token) { eventToken_ = std::move(token); }
  const std::string& eventToken() const { return eventToken_; }
  // Acknowledgement comments go to a queue posted after the event was answered, in order, instead of
  // before the answer. Set before serving.
  void postAcksAfterAnswer(std::size_t backlogLimit = AckQueue::kBacklogLimit,
                           std::chrono::milliseconds flushLimit = AckQueue::kFlushLimit) {
    acks = std::make_unique<AckQueue>(backlogLimit, flushLimit);
  }

  // Shutting down: calls to slots under way are abandoned, and routing not yet decided gives up (the
  // event is answered 503, so its sender delivers it again later). No queue drain starts any more.
  void stop();
  bool stopping() const { return stopSource.stop_requested(); }

  // The store. save never fails to its caller (failures are logged); load runs once before serving and
  // fails only when the store cannot be read at all (StateUnavailable): acting without the state would
  // overwrite it. A write the store refuses as StateUnavailable (another dispatcher acts now) stops this
  // one at once: stateLost() tells, and `onStateLost` (when set) hears it.
  void save();
  Status load();
  bool stateLost() const { return stateLost_; }
  void setOnStateLost(std::function<void()> hook) { onStateLost = std::move(hook); }

  // Acting once per delivery id: a delivered event is claimed before it is handled and settled after,
  // with whether it was acted on (routed, queued, refused for good, or nothing to do). An event without
  // a delivery id is acted on every time.
  DeliveryLedger::Claim claimDelivery(const wakeupEvent& event);
  void settleDelivery(const wakeupEvent& event, bool actedOn);
  // The Matrix sync loop's position: saved with the state after each message handed on and each batch,
  // read after load().
  void saveMatrixPosition(matrix::syncCheckpoint position);
  std::optional<matrix::syncCheckpoint> matrixPosition() const;

  // Issue routing. Each returns false when it gave up because the dispatcher is stopping.
  bool handleIssueComment(const wakeupEvent& event);
  bool dispatchIssue(const std::string& intent, const wakeupEvent& event);
  bool handlePullRequestClosed(const wakeupEvent& event);
  bool stopSlotForIssue(const std::string& repo, std::int64_t issue);
  // Delivers queued elements, oldest first, while free slots and queued work remain: an element whose
  // issue is busy on a slot goes to that slot as a follow-up, any other to a free slot. An element whose
  // delivery to a free slot failed is put back and tried again after kDrainRetryDelay.
  void tryDrainQueue();
  // tryDrainQueue as a background task.
  void startDrain();
  static constexpr std::chrono::seconds kDrainRetryDelay{2};

  // Matrix routing. onMatrixMessage is the sync loop's message callback.
  void onMatrixMessage(const std::string& roomID, const std::string& sender, const std::string& body);
  bool handleMatrixMessage(const wakeupEvent& event);
  bool dispatchMatrixBound(const std::string& intent, const wakeupEvent& event);

  // Calls to slot listeners, with the 5-second client.
  Status verifySlotIdentity(const SlotConfig& slot) const;
  Status postToSlot(const SlotConfig& slot, std::string_view message) const;
  std::string dispatchMsg(std::string_view intent, const std::string& slotName,
                          const wakeupEvent& event) const;

  // What the HTTP interface reads and changes. The updates return false for a slot not configured.
  // A slot reporting done may name the work it finished; a report naming other work (a late one, after
  // a stop gave the slot new work) changes nothing.
  struct finishedWork {
    std::string repo;
    std::int64_t issue = 0;
  };
  enum class FreeOutcome {
    freed,
    unknownSlot,
    otherWork,   // names work the slot is not on: ignored
    afterDrain,  // a queue drain is delivering to the slot: freed once the delivery is settled
  };
  FreeOutcome markSlotFree(const std::string& name, const std::optional<finishedWork>& finished = {});
  bool recordOpenedPR(const std::string& name, std::int64_t pr);
  std::map<std::string, slotState> slotsSnapshot(std::size_t* queueLength = nullptr) const;
  std::vector<queuedWork> queueSnapshot() const;
  // The slot table and queue as of the last change (published under `mu` by each change and by save()),
  // read without `mu`: routing holds `mu` across calls to slots that may take seconds, and the operators'
  // views must answer meanwhile.
  std::map<std::string, slotState> publishedSlots(std::size_t* queueLength = nullptr,
                                                  std::uint64_t* number = nullptr) const;
  std::vector<queuedWork> publishedQueue() const;
  // The published view's number: each publication gets a new one, never given to another view in the
  // process, so that a view can be told unchanged without copying it.
  std::uint64_t publishedNumber() const { return viewNumber.load(std::memory_order_acquire); }
  std::vector<SlotConfig> slotConfigs() const;

 private:
  std::shared_ptr<ForgejoCommenter> commenterFor(const std::string& slotName) const;
  // The first slot that is free and not being delivered to by a queue drain, one that no queued element
  // is pinned to before one that is; `mu` held.
  slotState* findFreeSlot(std::string_view skip = {});
  // The free slots not being delivered to by a queue drain, in the order routing tries them: `first`
  // (when free), then those no queued element is pinned to, then the pinned ones; `mu` held.
  std::vector<slotState*> freeSlots(std::string_view first = {});
  // Whether a queue drain is delivering to the slot; `mu` held.
  bool reservedByDrain(const std::string& slotName) const;
  // The slot the queued element of (repo, issue) was out for delivery to when the last run ended, if
  // any; `mu` held.
  std::vector<drainTarget>::iterator pinnedTarget(const std::string& repo, std::int64_t issue);
  // Writes which slot each element out for delivery goes to (drain_targets.h); never fails to its
  // caller.
  void saveDrainTargets();
  // Reads them back at start-up for the queued elements they name; `mu` held.
  void loadDrainTargets();
  // Waits (releasing `mu` meanwhile) until no queue drain is delivering work for (repo, issue): until
  // then the issue is taken, and routing or stopping it must see how the delivery ends. Ends early when
  // the dispatcher is stopping.
  void waitForDrainOf(std::unique_lock<std::mutex>& lock, const std::string& repo, std::int64_t issue);
  // The first busy slot assigned to (repo, issue); `mu` held.
  slotState* findBusySlot(const std::string& repo, std::int64_t issue);
  void assign(slotState& slot, const wakeupEvent& event);
  // Frees the slot busy on (repo, issue), if any, and withdraws the issue's queued request. With `ack`
  // set, its comment's place in line is taken with the decision.
  bool stopWork(const std::string& repo, std::int64_t issue, AckQueue::Ticket* ack);
  // Delivers the head of the queue; true when one was delivered (more may wait).
  bool drainOne();
  // Runs tryDrainQueue once kDrainRetryDelay has passed, unless such a retry is already waiting.
  void scheduleDrainRetry();
  // The comment's place among the acknowledgements, taken when the decision is taken (`mu` held).
  AckQueue::Ticket takeAckTicket();
  void postAck(AckQueue::Ticket ticket, std::shared_ptr<ForgejoCommenter> by, const wakeupEvent& event,
               const std::string& body, std::string_view failureLine);
  // Posts the comment on the event's issue in its place in line (at once without `acks`), logging a
  // failure with failureLine.
  void postComment(AckQueue::Ticket ticket, std::shared_ptr<ForgejoCommenter> by, const wakeupEvent& event,
                   const std::string& body, std::string_view failureLine);
  // The stop token of slot calls.
  std::stop_token stopToken() const { return stopSource.get_token(); }
  Timestamp now() const;
  // Copies the slot table and the queue into the published view; `mu` held.
  void publishView();
  // Records the event's delivery id as acted on (a failure to write it is logged). Called once what the
  // event changed is saved, and before anything is said about it on the issue.
  void rememberDelivery(const std::string& delivery);
  // Over a shared store, a slot's new work is stored before the slot is sent it, so that a dispatcher
  // taking over after this one died in between knows that slot has it (and sends a repeat of the event
  // there, not to a second slot). `mu` held. False when the state is lost to this dispatcher.
  bool storeAhead();
  // What the store keeps; `mu` held.
  dispatcherState snapshot() const;
  // Stores the snapshot unless a later one is stored already.
  void write(const dispatcherState& state, std::uint64_t sequence);
  // A write failed: logged with the line's prefix; one the store refused as StateUnavailable stops this
  // dispatcher.
  void writeFailed(std::string_view prefix, const Error& error);

  const std::string repo;
  const std::string selfURL;
  const std::string relayURL;
  const std::string matrixBotToken;
  const std::shared_ptr<ForgejoCommenter> commenter;
  std::map<std::string, std::shared_ptr<ForgejoCommenter>> slotCommenters;
  const HttpClient client;
  const std::unique_ptr<StateStore> store;
  bool roomBoundMatrix = false;
  std::string eventToken_;
  Clock& clock;
  std::stop_source stopSource;  // requested by stop()
  std::atomic<bool> stateLost_ = false;
  std::function<void()> onStateLost;  // set before serving

  mutable std::mutex mu;
  std::mutex saveMu;
  std::mutex writeMu;                      // taken last, after `mu` or `saveMu`
  std::uint64_t snapshots = 0;             // guarded by mu; numbers the snapshots in the order of the changes
  std::uint64_t written = 0;               // guarded by writeMu; the number of the snapshot stored last
  std::map<std::string, slotState> slots;  // guarded by mu; its keys never change
  WorkQueue queue;                         // guarded by mu
  std::optional<matrix::syncCheckpoint> matrixCheckpoint;  // guarded by mu
  // Queue elements a drain has taken and is delivering without holding mu, oldest first, each with the
  // slot it reserved. No other routing picks that slot, routing and stops for that issue wait until the
  // delivery is settled, and the state file keeps the element as queued until it was delivered.
  struct drainInFlight {
    std::string slot;
    queuedWork work;
    bool followUp = false;  // to the slot already busy on the issue, not to a free one
    bool freed = false;     // the slot reported done meanwhile: it stays free once delivered
  };
  std::vector<drainInFlight> draining;  // guarded by mu
  // Notified when an element leaves `draining` and when stopping; waits on it release `mu`.
  std::condition_variable_any drainSettled;
  // Queued elements that were out for delivery when the last run ended, with the slot each went to: the
  // first place tried for each (that slot may have it already), dropped once tried, and dropped when the
  // slot takes other work. Never a reason to wait: a pinned slot is only tried last for other work.
  std::vector<drainTarget> pinned;  // guarded by mu
  std::string drainFailedSlot;      // guarded by mu; the free slot whose last delivery failed
  bool drainRetryPending = false;   // guarded by mu

  // The published view; viewMu is taken after `mu` (when both are held) and never held across a call.
  mutable std::mutex viewMu;
  std::map<std::string, slotState> viewSlots;  // guarded by viewMu
  std::vector<queuedWork> viewQueue;           // guarded by viewMu
  std::atomic<std::uint64_t> viewNumber = 0;   // written under viewMu

  // Replaced by load() with one kept in the journal beside the state file.
  std::unique_ptr<DeliveryLedger> deliveries = std::make_unique<DeliveryLedger>();
  // Null: acknowledgements are posted in line. Outlives the tasks, which may add to it; its destructor posts
  // what is left with the commenters above.
  std::unique_ptr<AckQueue> acks;
  BackgroundTasks tasks;  // last: its destructor waits for tasks that use everything above
};

}  // namespace korva::dispatcher
