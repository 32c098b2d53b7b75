#include "agent/session_delivery.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <system_error>
#include <thread>

#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "core/events.h"

namespace korva::agent {
namespace {

using SteadyClock = std::chrono::steady_clock;

std::string withMatrixRoom(std::string text, const std::string& room) {
  if (!room.empty()) text += "\nMatrix room: " + room;
  return text;
}

std::string displayText(const eventRecord& r) {
  const std::string& event = r.event;
  if (event == kEventDispatch) return withMatrixRoom("[Dispatch] " + r.intent, r.matrixRoomId);
  if (event == kEventActionRun) {
    std::string line =
        fmt::format("[CI notification] {} on branch {}: {}", r.title, goQuote(r.branch), r.status);
    if (!r.runUrl.empty()) line += "\n" + r.runUrl;
    return line;
  }
  if (event == kEventIssueComment) return fmt::format("[Issue comment from {}]\n{}", r.user, r.comment);
  if (event == kEventMatrixMessage)
    return withMatrixRoom(fmt::format("[Matrix message from {}]\n{}", r.user, r.comment), r.matrixRoomId);
  if (event == kEventPullRequestClosed) return fmt::format("[PR {}] {}", r.status, r.title);
  return fmt::format("[Wakeup event: {}]\n{}", event, r.raw);
}

bool isWork(const eventRecord& record) {
  return record.event == kEventDispatch || record.event == kEventMatrixMessage;
}

int millisUntil(SteadyClock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1000));
}

}  // namespace

eventRecord parseEventRecord(std::string raw) {
  eventRecord r{.raw = std::move(raw)};
  auto value = json::parse(r.raw);
  if (!value) return r;
  r.isJson = true;
  // Each field on its own: a value of the wrong type empties that field and spoils no other.
  auto read = [&](std::string_view key, auto& out) {
    json::Reader reader(*value);
    reader.field(key, out);
    if (!reader.status()) out = {};
  };
  read("event", r.event);
  read("workflow", r.workflow);
  read("matrix_room_id", r.matrixRoomId);
  read("intent", r.intent);
  read("comment", r.comment);
  read("user", r.user);
  read("repo", r.repo);
  read("slot_name", r.slotName);
  read("dispatcher_url", r.dispatcherUrl);
  read("title", r.title);
  read("branch", r.branch);
  read("status", r.status);
  read("run_url", r.runUrl);
  read("delivery", r.delivery);
  read("issue", r.issue);
  return r;
}

std::string formatStreamJSONMessage(const eventRecord& record) {
  auto message = nlohmann::ordered_json::object();
  message["type"] = "user";
  message["message"] = nlohmann::ordered_json::object();
  message["message"]["role"] = "user";
  message["message"]["content"] = json::toValidUtf8(displayText(record));
  return json::encodeLine(message);
}

void runOnDispatch(const std::string& command, const eventRecord& r, const LineWriter& err) {
  process::Command child{
      .argv = {"/bin/sh", "-c", command},
      .input = r.raw,
      .out = process::StdoutTo::parentStderr,
      .err = process::StderrTo::inherit,
      .env = {"DISPATCH_INTENT=" + (r.intent.empty() ? r.comment : r.intent), "DISPATCH_SENDER=" + r.user,
              "DISPATCH_REPO=" + r.repo, fmt::format("DISPATCH_ISSUE={}", r.issue),
              "DISPATCH_SLOT=" + r.slotName, "DISPATCH_MATRIX_ROOM_ID=" + r.matrixRoomId,
              "DISPATCH_DISPATCHER_URL=" + r.dispatcherUrl},
      // The listener's whole environment, tokens included: the command starts the slot's agent session.
      .passSecrets = true,
  };
  auto outcome = process::run(child);
  if (!outcome) err(fmt::format("on-dispatch script failed: {}\n", outcome.error().message()));
}

// What the router shares with its background tasks, which keep it alive on their own.
struct dispatchRouter::State {
  LineWriter err;
  std::string command;
  std::shared_ptr<pendingJournal> journal;
  std::atomic<bool> closing = false;

  std::mutex mu;
  bool running = false;  // guarded by mu
  struct Waiting {
    eventRecord record;
    std::uint64_t journalId;
  };
  std::deque<Waiting> backlog;  // guarded by mu

  // One writer at a time: lines longer than the pipe's atomic size (4 KiB) written side by side would
  // mix, and a writer stuck on a full pipe must not take a thread per event.
  std::mutex pipeMu;
  std::condition_variable pipeFree;
  bool writing = false;    // guarded by pipeMu: a route() is writing within its wait
  bool finishing = false;  // guarded by pipeMu: a started line is being completed in the background
  bool full = false;       // guarded by pipeMu: the last write found no room within its wait

  void releasePipe(bool stillFull) {
    std::lock_guard lock(pipeMu);
    writing = false;
    full = stillFull;
    pipeFree.notify_all();
  }

  // Runs the command for the event and then for each waiting one, in order, until none waits.
  void runCommands(eventRecord first) {
    for (eventRecord record = std::move(first);;) {
      runOnDispatch(command, record, err);
      Waiting next;
      {
        std::lock_guard lock(mu);
        // Once the listener is gone, waiting work stays in the journal for the next start.
        if (backlog.empty() || closing) {
          running = false;
          return;
        }
        next = std::move(backlog.front());
        backlog.pop_front();
      }
      // Taken before it runs: a crash in between loses the run rather than doing it twice.
      if (journal) journal->take({next.journalId});
      record = std::move(next.record);
    }
  }
};

dispatchRouter::dispatchRouter(std::string eventPipe, std::string onDispatch, LineWriter err,
                               std::shared_ptr<pendingJournal> journal)
    : eventPipe(std::move(eventPipe)), onDispatch(std::move(onDispatch)), state(std::make_shared<State>()) {
  state->err = std::move(err);
  state->command = this->onDispatch;
  state->journal = std::move(journal);
}

dispatchRouter::~dispatchRouter() { state->closing = true; }

routeOutcome dispatchRouter::route(const eventRecord& record) {
  if (!eventPipe.empty() && offerToPipe(record)) return routeOutcome::session;
  if (isWork(record) && !onDispatch.empty() && giveToCommand(record, 0)) return routeOutcome::command;
  return routeOutcome::none;
}

void dispatchRouter::resume(const std::vector<pendingJournal::Entry>& entries) {
  for (const auto& entry : entries)
    if (entry.kind == pendingJournal::Kind::command && !onDispatch.empty())
      giveToCommand(parseEventRecord(entry.record), entry.id);
}

bool dispatchRouter::busy() const {
  std::lock_guard lock(state->mu);
  return state->running;
}

bool dispatchRouter::offerToPipe(const eventRecord& record) {
  const auto deadline = SteadyClock::now() + kEventPipeWait;
  bool patient;
  {
    std::unique_lock lock(state->pipeMu);
    // A line still being finished, or a pipe found full, means the session is not reading: fail over at
    // once rather than queue up behind the writer.
    auto stalled = [&] { return state->finishing || (state->writing && state->full); };
    bool free = !stalled() &&
                state->pipeFree.wait_until(lock, deadline, [&] { return stalled() || !state->writing; }) &&
                !stalled();
    if (!free) {
      lock.unlock();
      state->err("event pipe write timed out — treating as no reader\n");
      return false;
    }
    state->writing = true;
    // After a write that found no room, one try without waiting: a stalled session costs no time.
    patient = !state->full;
  }
  // Without a reader a FIFO refuses a non-blocking open at once (ENXIO) instead of waiting for one.
  int fd = ::open(eventPipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    state->releasePipe(false);
    return false;
  }
  const std::string line = formatStreamJSONMessage(record);
  std::string_view rest = line;
  bool broken = false;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n > 0) {
      rest.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) {
      broken = true;  // the reader went away
      break;
    }
    if (!patient || SteadyClock::now() >= deadline) break;
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, millisUntil(deadline));
  }
  if (rest.empty() || broken || rest.size() == line.size()) {
    ::close(fd);
    bool timedOut = !rest.empty() && !broken;
    state->releasePipe(timedOut);
    if (timedOut) state->err("event pipe write timed out — treating as no reader\n");
    return rest.empty();
  }
  // Part of the line is in the pipe: it must arrive whole, so the rest follows in the background and the
  // event counts as the session's. Nothing else is written until it is done.
  {
    std::lock_guard lock(state->pipeMu);
    state->writing = false;
    state->finishing = true;
  }
  auto finish = [shared = state, fd, remaining = std::string(rest)] {
    std::string_view left = remaining;
    while (!left.empty() && !shared->closing) {
      ssize_t n = ::write(fd, left.data(), left.size());
      if (n > 0) {
        left.remove_prefix(static_cast<size_t>(n));
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        break;
      } else {
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 200);
      }
    }
    ::close(fd);
    std::lock_guard lock(shared->pipeMu);
    shared->finishing = false;
    shared->full = !left.empty();
    shared->pipeFree.notify_all();
  };
  try {
    std::thread(finish).detach();
  } catch (const std::system_error&) {
    finish();  // no task for it (threads exhausted): finished here instead
  }
  return true;
}

bool dispatchRouter::giveToCommand(const eventRecord& record, std::uint64_t journalId) {
  {
    std::lock_guard lock(state->mu);
    if (state->running) {
      if (state->backlog.size() >= kOnDispatchBacklog) {
        state->err(fmt::format("{} received but on-dispatch already running — skipping\n", record.event));
        return false;
      }
      if (journalId == 0 && state->journal)
        journalId = state->journal->add(pendingJournal::Kind::command, record.raw);
      state->backlog.push_back({record, journalId});
      return true;
    }
    state->running = true;
  }
  if (state->journal) state->journal->take({journalId});
  try {
    std::thread([shared = state, record] { shared->runCommands(record); }).detach();
  } catch (const std::system_error& error) {
    // The command never started, so nothing will clear the flag but this.
    {
      std::lock_guard lock(state->mu);
      state->running = false;
    }
    state->err(fmt::format("on-dispatch script failed: starting it: {}\n", error.code().message()));
    return false;
  }
  return true;
}

pendingQueue::pendingQueue(std::chrono::nanoseconds ttl, TimeSource now,
                           std::shared_ptr<pendingJournal> journal)
    : ttl(ttl), now(std::move(now)), journal(std::move(journal)) {}

void pendingQueue::append(std::string record, std::uint64_t journalId) {
  events.push_back({nextKey++, journalId, std::move(record)});
}

void pendingQueue::Enqueue(std::string record, bool taken) {
  std::lock_guard lock(mu);
  // A drain under way counts as done: what reached the agent meanwhile is not queued again.
  bool inWindow = drainsUnderWay > 0 || (lastDrain != Clock::TimePoint{} && now() - lastDrain <= ttl);
  if (inWindow && taken) return;
  std::uint64_t journalId = journal ? journal->add(pendingJournal::Kind::queued, record) : 0;
  append(std::move(record), journalId);
}

void pendingQueue::restore(const std::vector<pendingJournal::Entry>& entries) {
  std::lock_guard lock(mu);
  std::vector<Item> later;
  later.swap(events);
  for (const auto& entry : entries)
    if (entry.kind == pendingJournal::Kind::queued) append(entry.record, entry.id);
  for (auto& item : later) events.push_back(std::move(item));
}

pendingQueue::Drained pendingQueue::beginDrain() {
  std::lock_guard lock(mu);
  ++drainsUnderWay;
  Drained drained;
  for (auto& item : events) {
    if (item.draining) continue;
    item.draining = true;
    drained.records.push_back(item.record);
    drained.keys.push_back(item.key);
  }
  return drained;
}

void pendingQueue::finishDrain(const std::vector<std::uint64_t>& drainedKeys, bool handedOver) {
  std::vector<std::uint64_t> keys = drainedKeys;
  std::sort(keys.begin(), keys.end());
  std::vector<std::uint64_t> journalIds;
  std::lock_guard lock(mu);
  --drainsUnderWay;
  std::erase_if(events, [&](Item& item) {
    if (!std::binary_search(keys.begin(), keys.end(), item.key)) return false;
    item.draining = false;
    if (handedOver) journalIds.push_back(item.journalId);
    return handedOver;
  });
  if (!handedOver) return;
  lastDrain = now();
  if (journal) journal->take(journalIds);
}

}  // namespace korva::agent
