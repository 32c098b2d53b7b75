// The outbox on disk: one append-only journal for every registration. An event taken is appended with the
// registrations it waits for and synced once (fdatasync: one sync per event however many registrations
// want it, and no directory sync); a delivery or a drop is appended without a sync (after a crash such an
// event is delivered again, and the receivers recognise it by its delivery id). The journal is rewritten
// with the events still waiting at start and whenever it has grown to twice their size (at least 1 MiB).
//
// Records: "E <seq> <ms since the epoch> <body length> <id>[,<id>...]\n<body>\n" for an event taken and
// "D <seq> <id>\n" for an event that no longer waits for a registration. A record cut off by a crash is
// ignored.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace korva::relay {

struct journalEvent {
  std::uint64_t seq = 0;
  Clock::TimePoint received{};
  std::shared_ptr<const std::string> body;
  std::set<std::string> waiting;  // the ids of the registrations it waits for
};

class OutboxJournal {
 public:
  explicit OutboxJournal(std::string path) : path_(std::move(path)) {}
  ~OutboxJournal();
  OutboxJournal(const OutboxJournal&) = delete;
  OutboxJournal& operator=(const OutboxJournal&) = delete;

  // Reads the events still waiting for one of the `known` registrations, oldest first, and rewrites the
  // journal with them alone.
  Result<std::vector<journalEvent>> open(const std::set<std::string>& known);
  // The event is on disk before this returns.
  Status append(const journalEvent& event);
  // The event no longer waits for the registration (delivered, or dropped for a bound).
  void settle(std::uint64_t seq, const std::string& id);

 private:
  Status compact();  // mu_ held

  const std::string path_;
  std::mutex mu_;
  std::map<std::uint64_t, journalEvent> waiting_;  // guarded by mu_
  std::size_t waitingBytes_ = 0;                   // guarded by mu_; their bodies' size
  std::size_t written_ = 0;                        // guarded by mu_; the journal's size
  int fd_ = -1;                                    // guarded by mu_
};

}  // namespace korva::relay
