// Getting each event to the slot's agent: into a running session's event pipe as a stream-json user
// message, else to the on-dispatch command for work events; and the pending queue a session that starts
// later drains to learn what it missed. Every event goes to at most one of session and command.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/pending_journal.h"
#include "base/clock.h"

namespace korva::agent {

// Writes one whole diagnostic line (newline included) from any thread.
using LineWriter = std::function<void(std::string_view line)>;

// How long route() waits for the event pipe before treating it as having no reader.
inline constexpr std::chrono::milliseconds kEventPipeWait{500};
// Work events kept in order while the on-dispatch command runs; beyond that they are skipped.
inline constexpr std::size_t kOnDispatchBacklog = 64;

// An event record as received, with the fields the listener and delivery read decoded once. A record
// that is not JSON leaves every field empty; a field of another JSON type is left empty alone.
struct eventRecord {
  std::string raw;  // the bytes as received
  bool isJson = false;
  std::string event, workflow, matrixRoomId, intent, comment, user, repo, slotName, dispatcherUrl, title,
      branch, status, runUrl, delivery;
  std::int64_t issue = 0;
};
eventRecord parseEventRecord(std::string raw);

// The one stream-json line for the event:
// {"type":"user","message":{"role":"user","content":"<display text>"}} and a newline.
std::string formatStreamJSONMessage(const eventRecord& record);

// Runs `command` through /bin/sh -c to its end, with the record on its standard input, the DISPATCH_*
// variables taken from the record in its environment, and its output on the listener's standard error.
// A failure is reported through `err`.
void runOnDispatch(const std::string& command, const eventRecord& record, const LineWriter& err);

// Who took an event from route().
enum class routeOutcome { none, session, command };

class dispatchRouter {
 public:
  // Either may be empty, which disables it. `err` must stay usable until the last on-dispatch command
  // has ended: a command outlives the router (and the listener) when it runs longer. With a journal,
  // work waiting for the command survives a restart (see resume).
  dispatchRouter(std::string eventPipe, std::string onDispatch, LineWriter err,
                 std::shared_ptr<pendingJournal> journal = nullptr);
  ~dispatchRouter();
  dispatchRouter(const dispatchRouter&) = delete;
  dispatchRouter& operator=(const dispatchRouter&) = delete;

  // Offers the event to the session's pipe (waiting at most kEventPipeWait, and not at all while an
  // earlier line is still being finished); a dispatch or Matrix event no session took goes to the
  // on-dispatch command, which runs the events given to it one after the other. Never waits for the
  // command.
  routeOutcome route(const eventRecord& record);

  // Hands the command the work a previous run had taken and not yet started, in order.
  void resume(const std::vector<pendingJournal::Entry>& entries);

  // Whether an on-dispatch command started here is still running (or has work waiting).
  bool busy() const;

 private:
  struct State;
  bool offerToPipe(const eventRecord& record);
  bool giveToCommand(const eventRecord& record, std::uint64_t journalId);

  const std::string eventPipe;
  const std::string onDispatch;
  std::shared_ptr<State> state;
};

class pendingQueue {
 public:
  using TimeSource = std::function<Clock::TimePoint()>;

  // A drain keeps events that reached the agent out for `ttl` afterwards; `now` tells the time. With a
  // journal, the queue survives the listener's death.
  pendingQueue(std::chrono::nanoseconds ttl, TimeSource now,
               std::shared_ptr<pendingJournal> journal = nullptr);

  // Keeps the record, unless it reached the agent (`taken`) within ttl of the last drain.
  void Enqueue(std::string record, bool taken = false);
  // Takes back records a previous run had queued, oldest first, ahead of anything queued since.
  void restore(const std::vector<pendingJournal::Entry>& entries);

  // A drain in two steps: the records go out, and only once they were handed over are they removed
  // (and a new window of ttl opens); until then other drains do not see them.
  struct Drained {
    std::vector<std::string> records;
    std::vector<std::uint64_t> keys;
  };
  Drained beginDrain();
  void finishDrain(const std::vector<std::uint64_t>& keys, bool handedOver);

 private:
  struct Item {
    std::uint64_t key;
    std::uint64_t journalId;
    std::string record;
    bool draining = false;
  };
  void append(std::string record, std::uint64_t journalId);  // mu held

  std::mutex mu;
  std::vector<Item> events;      // guarded by mu
  std::uint64_t nextKey = 1;     // guarded by mu
  Clock::TimePoint lastDrain{};  // guarded by mu; the epoch means never drained
  int drainsUnderWay = 0;        // guarded by mu
  const std::chrono::nanoseconds ttl;
  const TimeSource now;
  const std::shared_ptr<pendingJournal> journal;
};

}  // namespace korva::agent
