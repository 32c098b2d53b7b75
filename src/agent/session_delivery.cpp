#include "agent/session_delivery.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <optional>
#include <system_error>
#include <thread>

#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "core/events.h"

namespace korva::agent {
namespace {

// One field of a record, read on its own: a record that is not JSON, or a value of another JSON type,
// leaves it at its zero value without spoiling the other fields.
template <class T>
T recordField(const std::optional<nlohmann::ordered_json>& record, std::string_view key) {
  T out{};
  if (!record) return out;
  json::Reader reader(*record);
  reader.field(key, out);
  if (!reader.status()) return T{};
  return out;
}

std::optional<nlohmann::ordered_json> parseRecord(std::string_view bytes) {
  auto value = json::parse(bytes);
  if (!value) return std::nullopt;
  return std::move(*value);
}

std::string withMatrixRoom(std::string text, const std::string& room) {
  if (!room.empty()) text += "\nMatrix room: " + room;
  return text;
}

std::string displayText(std::string_view record) {
  auto value = parseRecord(record);
  auto text = [&](std::string_view key) { return recordField<std::string>(value, key); };
  std::string event = text("event");
  if (event == kEventDispatch) return withMatrixRoom("[Dispatch] " + text("intent"), text("matrix_room_id"));
  if (event == kEventActionRun) {
    std::string line = fmt::format("[CI notification] {} on branch {}: {}", text("title"),
                                   goQuote(text("branch")), text("status"));
    if (std::string runUrl = text("run_url"); !runUrl.empty()) line += "\n" + runUrl;
    return line;
  }
  if (event == kEventIssueComment)
    return fmt::format("[Issue comment from {}]\n{}", text("user"), text("comment"));
  if (event == kEventMatrixMessage)
    return withMatrixRoom(fmt::format("[Matrix message from {}]\n{}", text("user"), text("comment")),
                          text("matrix_room_id"));
  if (event == kEventPullRequestClosed) return fmt::format("[PR {}] {}", text("status"), text("title"));
  return fmt::format("[Wakeup event: {}]\n{}", event, record);
}

}  // namespace

std::string formatStreamJSONMessage(std::string_view record) {
  auto message = nlohmann::ordered_json::object();
  message["type"] = "user";
  message["message"] = nlohmann::ordered_json::object();
  message["message"]["role"] = "user";
  message["message"]["content"] = json::toValidUtf8(displayText(record));
  return json::encodeLine(message);
}

bool tryWriteEventPipe(const std::string& path, std::string_view record) {
  if (path.empty()) return false;
  // Without a reader a FIFO refuses a non-blocking open at once (ENXIO) instead of waiting for one.
  int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  bool written = false;
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0) {
    std::string line = formatStreamJSONMessage(record);
    std::string_view rest = line;
    // One write call; a signal may cut it short, and the rest of the line still follows.
    while (!rest.empty()) {
      ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      rest.remove_prefix(static_cast<size_t>(n));
    }
    written = rest.empty();
  }
  ::close(fd);
  return written;
}

void runOnDispatch(const std::string& command, const std::string& record, const LineWriter& err) {
  auto value = parseRecord(record);
  auto text = [&](std::string_view key) { return recordField<std::string>(value, key); };
  std::string intent = text("intent");
  if (intent.empty()) intent = text("comment");
  process::Command child{
      .argv = {"/bin/sh", "-c", command},
      .input = record,
      .out = process::StdoutTo::parentStderr,
      .err = process::StderrTo::inherit,
      .env = {"DISPATCH_INTENT=" + intent, "DISPATCH_SENDER=" + text("user"), "DISPATCH_REPO=" + text("repo"),
              fmt::format("DISPATCH_ISSUE={}", recordField<std::int64_t>(value, "issue")),
              "DISPATCH_SLOT=" + text("slot_name"), "DISPATCH_MATRIX_ROOM_ID=" + text("matrix_room_id"),
              "DISPATCH_DISPATCHER_URL=" + text("dispatcher_url")},
      // The listener's whole environment, tokens included: the command starts the slot's agent session.
      .passSecrets = true,
  };
  auto outcome = process::run(child);
  if (!outcome) err(fmt::format("on-dispatch script failed: {}\n", outcome.error().message()));
}

dispatchRouter::dispatchRouter(std::string eventPipe, std::string onDispatch, LineWriter err)
    : eventPipe(std::move(eventPipe)), onDispatch(std::move(onDispatch)), state(std::make_shared<State>()) {
  state->err = std::move(err);
}

void dispatchRouter::route(std::string_view eventType, const std::string& record) {
  bool delivered = !eventPipe.empty() && offerToPipe(record);
  bool work = eventType == kEventDispatch || eventType == kEventMatrixMessage;
  if (work && !onDispatch.empty() && !delivered) startOnDispatch(eventType, record);
}

bool dispatchRouter::busy() const {
  std::lock_guard lock(state->mu);
  return state->running;
}

bool dispatchRouter::offerToPipe(const std::string& record) {
  // The write runs on a task of its own that may stay blocked on a full pipe; its late result is
  // dropped, but the line can still reach the session afterwards.
  struct Outcome {
    std::mutex mu;
    std::condition_variable done;
    std::optional<bool> delivered;  // guarded by mu
  };
  auto outcome = std::make_shared<Outcome>();
  try {
    std::thread([outcome, shared = state, path = eventPipe, record] {
      bool delivered;
      {
        std::lock_guard writing(shared->pipeMu);
        delivered = tryWriteEventPipe(path, record);
      }
      std::lock_guard lock(outcome->mu);
      outcome->delivered = delivered;
      outcome->done.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    // No task for the write (threads exhausted): not delivered, as with a pipe nobody reads.
    return false;
  }
  std::unique_lock lock(outcome->mu);
  if (outcome->done.wait_for(lock, kEventPipeWait, [&] { return outcome->delivered.has_value(); }))
    return *outcome->delivered;
  state->err("event pipe write timed out — treating as no reader\n");
  return false;
}

void dispatchRouter::startOnDispatch(std::string_view eventType, const std::string& record) {
  bool alreadyRunning;
  {
    std::lock_guard lock(state->mu);
    alreadyRunning = state->running;
    state->running = true;
  }
  if (alreadyRunning) {
    state->err(fmt::format("{} received but on-dispatch already running — skipping\n", eventType));
    return;
  }
  try {
    std::thread([shared = state, command = onDispatch, record] {
      runOnDispatch(command, record, shared->err);
      std::lock_guard lock(shared->mu);
      shared->running = false;
    }).detach();
  } catch (const std::system_error& error) {
    // The command never started, so nothing will clear the flag but this.
    {
      std::lock_guard lock(state->mu);
      state->running = false;
    }
    state->err(fmt::format("on-dispatch script failed: starting it: {}\n", error.code().message()));
  }
}

pendingQueue::pendingQueue(std::chrono::nanoseconds ttl, TimeSource now) : ttl(ttl), now(std::move(now)) {}

void pendingQueue::Enqueue(std::string record) {
  std::lock_guard lock(mu);
  if (lastDrain == Clock::TimePoint{} || now() - lastDrain > ttl) events.push_back(std::move(record));
}

std::vector<std::string> pendingQueue::Drain() {
  std::lock_guard lock(mu);
  std::vector<std::string> taken;
  taken.swap(events);
  lastDrain = now();
  return taken;
}

}  // namespace korva::agent
