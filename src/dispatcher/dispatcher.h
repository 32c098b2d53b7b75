// The dispatcher's central object: the slot table with each slot's runtime state, the queue of waiting
// work, the commenters, the two locks and the state file. Routing (routing.cpp, matrix_routing.cpp) and
// the calls to slot listeners (slot_calls.cpp) are members too; the HTTP interface (http_api.h) drives it.
//
// Locks: `saveMu` serialises whole writes of the state file and is always taken before `mu`; `mu` guards
// the slot table and the queue. Routing holds `mu` across its calls to slot listeners; the queue drain
// releases it around them. Configuration is fixed before the HTTP server starts and read without a lock.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/environment.h"
#include "base/error.h"
#include "base/time.h"
#include "core/events.h"
#include "dispatcher/ack_queue.h"
#include "dispatcher/background_tasks.h"
#include "dispatcher/commenter.h"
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
  Timestamp AssignedAt;  // the zero time when none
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
  void postAcksAfterAnswer() { acks = std::make_unique<AckQueue>(); }

  // State file. save never fails to its caller (failures are logged); load runs once before serving.
  void save();
  void load();
  // The Matrix sync loop's position: saved with the state after each handled batch, read after load().
  void saveMatrixPosition(const std::string& since);
  std::optional<matrix::syncCheckpoint> matrixPosition() const;

  // Issue routing.
  void handleIssueComment(const wakeupEvent& event);
  void dispatchIssue(const std::string& intent, const wakeupEvent& event);
  void handlePullRequestClosed(const wakeupEvent& event);
  void stopSlotForIssue(const std::string& repo, std::int64_t issue);
  // Delivers at most one queued element to a free slot.
  void tryDrainQueue();
  // tryDrainQueue as a background task.
  void startDrain();

  // Matrix routing. onMatrixMessage is the sync loop's message callback.
  void onMatrixMessage(const std::string& roomID, const std::string& sender, const std::string& body);
  void handleMatrixMessage(const wakeupEvent& event);
  void dispatchMatrixBound(const std::string& intent, const wakeupEvent& event);

  // Calls to slot listeners, with the 5-second client.
  Status verifySlotIdentity(const SlotConfig& slot) const;
  Status postToSlot(const SlotConfig& slot, std::string_view message) const;
  std::string dispatchMsg(std::string_view intent, const std::string& slotName,
                          const wakeupEvent& event) const;

  // What the HTTP interface reads and changes. The updates return false for a slot not configured.
  bool markSlotFree(const std::string& name);
  bool recordOpenedPR(const std::string& name, std::int64_t pr);
  std::map<std::string, slotState> slotsSnapshot(std::size_t* queueLength = nullptr) const;
  std::vector<queuedWork> queueSnapshot() const;
  // The slot table and queue as of the last change (published under `mu` by each change and by save()),
  // read without `mu`: routing holds `mu` across calls to slots that may take seconds, and the operators' views must
  // answer meanwhile.
  std::map<std::string, slotState> publishedSlots(std::size_t* queueLength = nullptr) const;
  std::vector<queuedWork> publishedQueue() const;
  std::vector<SlotConfig> slotConfigs() const;

 private:
  ForgejoCommenter& commenterFor(const std::string& slotName) const;
  // The first slot that is free and not being delivered to by a queue drain; `mu` held.
  slotState* findFreeSlot(std::string_view skip = {});
  // Whether a queue drain is delivering to the slot; `mu` held.
  bool reservedByDrain(const std::string& slotName) const;
  // Waits (releasing `mu` meanwhile) until no queue drain is delivering work for (repo, issue): until
  // then the issue is taken, and routing or stopping it must see how the delivery ends.
  void waitForDrainOf(std::unique_lock<std::mutex>& lock, const std::string& repo, std::int64_t issue);
  // The first busy slot assigned to (repo, issue); `mu` held.
  slotState* findBusySlot(const std::string& repo, std::int64_t issue);
  void assign(slotState& slot, const wakeupEvent& event);
  void postAck(ForgejoCommenter& commenter, const wakeupEvent& event, const std::string& body,
               std::string_view failureLine);
  // Posts the comment on the event's issue (through `acks` when set), logging a failure with failureLine.
  void postComment(ForgejoCommenter& commenter, const wakeupEvent& event, const std::string& body,
                   std::string_view failureLine);
  Timestamp now() const;
  // Copies the slot table and the queue into the published view; `mu` held.
  void publishView();

  const std::string repo;
  const std::string selfURL;
  const std::string relayURL;
  const std::string matrixBotToken;
  const std::shared_ptr<ForgejoCommenter> commenter;
  std::map<std::string, std::shared_ptr<ForgejoCommenter>> slotCommenters;
  const HttpClient client;
  const std::string stateFile;
  bool roomBoundMatrix = false;
  std::string eventToken_;
  Clock& clock;

  mutable std::mutex mu;
  std::mutex saveMu;
  std::map<std::string, slotState> slots;  // guarded by mu; its keys never change
  WorkQueue queue;                         // guarded by mu
  std::optional<matrix::syncCheckpoint> matrixCheckpoint;  // guarded by mu
  // Queue elements a drain has taken and is delivering without holding mu, oldest first, each with the
  // slot it reserved. No other routing picks that slot, routing and stops for that issue wait until the
  // delivery is settled, and the state file keeps the element as queued until it was delivered.
  struct drainInFlight {
    std::string slot;
    queuedWork work;
    // Handed to the slot and assigned; kept here only until its pick-up comment is on its way, so that
    // routing waiting for this issue comments after it. Saved as the assignment, not as queued work.
    bool delivered = false;
  };
  std::vector<drainInFlight> draining;   // guarded by mu
  std::condition_variable drainSettled;  // notified when an element leaves `draining`

  // The published view; viewMu is taken after `mu` (when both are held) and never held across a call.
  mutable std::mutex viewMu;
  std::map<std::string, slotState> viewSlots;  // guarded by viewMu
  std::vector<queuedWork> viewQueue;           // guarded by viewMu

  // Null: acknowledgements are posted in line. Outlives the tasks, which may add to it; its destructor posts
  // what is left with the commenters above.
  std::unique_ptr<AckQueue> acks;
  BackgroundTasks tasks;  // last: its destructor waits for tasks that use everything above
};

}  // namespace korva::dispatcher
