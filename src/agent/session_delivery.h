// Getting each event to the slot's agent: into a running session's event pipe as a stream-json user
// message, else to the on-dispatch command for work events; and the pending queue a session that starts
// later drains to learn what it missed.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"

namespace korva::agent {

// Writes one whole diagnostic line (newline included) from any thread.
using LineWriter = std::function<void(std::string_view line)>;

// How long route() waits for the event pipe before treating it as having no reader.
inline constexpr std::chrono::milliseconds kEventPipeWait{500};

// The one stream-json line for the event:
// {"type":"user","message":{"role":"user","content":"<display text>"}} and a newline.
std::string formatStreamJSONMessage(std::string_view record);

// Writes the event's stream-json line into the FIFO at `path` when a process has it open for reading.
// Never creates the path and never waits for a reader; true when the line was written.
bool tryWriteEventPipe(const std::string& path, std::string_view record);

// Runs `command` through /bin/sh -c to its end, with the record on its standard input, the DISPATCH_*
// variables taken from the record in its environment, and its output on the listener's standard error.
// A failure is reported through `err`.
void runOnDispatch(const std::string& command, const std::string& record, const LineWriter& err);

class dispatchRouter {
 public:
  // Either may be empty, which disables it. `err` must stay usable until the last on-dispatch command
  // has ended: a command outlives the router (and the listener) when it runs longer.
  dispatchRouter(std::string eventPipe, std::string onDispatch, LineWriter err);

  // Offers the event to the session's pipe (waiting at most kEventPipeWait); a dispatch or Matrix event
  // that no session took starts the on-dispatch command unless one is already running. Never waits for
  // the command.
  void route(std::string_view eventType, const std::string& record);

  // Whether an on-dispatch command started here is still running.
  bool busy() const;

 private:
  // What an on-dispatch task shares with the router; the task keeps it alive on its own.
  struct State {
    LineWriter err;
    std::mutex mu;
    bool running = false;  // guarded by mu
    // Held for each whole write to the event pipe: a pipe keeps a write in one piece only up to its
    // atomic size (4 KiB), so longer lines written side by side would mix.
    std::mutex pipeMu;
  };

  bool offerToPipe(const std::string& record);
  void startOnDispatch(std::string_view eventType, const std::string& record);

  const std::string eventPipe;
  const std::string onDispatch;
  std::shared_ptr<State> state;
};

class pendingQueue {
 public:
  using TimeSource = std::function<Clock::TimePoint()>;

  // A drain keeps events out for `ttl` afterwards; `now` tells the time.
  pendingQueue(std::chrono::nanoseconds ttl, TimeSource now);

  // Keeps the record unless a drain happened within the last ttl.
  void Enqueue(std::string record);
  // Every kept record in arrival order (possibly none); opens a new window of ttl.
  std::vector<std::string> Drain();

 private:
  std::mutex mu;
  std::vector<std::string> events;  // guarded by mu
  Clock::TimePoint lastDrain{};     // guarded by mu; the epoch means never drained
  const std::chrono::nanoseconds ttl;
  const TimeSource now;
};

}  // namespace korva::agent
