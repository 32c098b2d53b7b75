// The delivery ids a receiver has acted on, so that an event its sender delivers again (the relay retries
// until it hears back, and catch-up may find the same comment again) is acted on once. The latest ids are
// kept (a bound by count); the oldest beyond the bound is forgotten.
//
// A receiver claims an id before acting: an id acted on before is a repeat; an id another request holds
// is waited for, so two copies arriving together are not both acted on. Once acted on (and whatever that
// changed is saved) the id is recorded; a claim given up without that lets a later delivery act.
//
// With a path, recorded ids are also appended to a journal file, one id per line, so a restart remembers
// them; the file is rewritten with the kept ids alone once it holds twice as many lines, so a record
// costs the same however many ids are remembered. Or a store of the receiver's own keeps them: each
// recorded id is handed to it, and the ids it held are given at construction.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error.h"

namespace korva {

class DeliveryLedger {
 public:
  static constexpr std::size_t kKeep = 10000;

  // In memory only.
  explicit DeliveryLedger(std::size_t keep = kKeep) : keep_(keep) {}
  // Kept by `persist`, which record() calls (serialised) and whose failure it returns; `known` are the
  // ids it kept before, oldest first.
  using Persist = std::function<Status(const std::string& id)>;
  DeliveryLedger(Persist persist, const std::vector<std::string>& known, std::size_t keep = kKeep);
  // How far a recorded id is kept: through a crash of the machine (synced before record() returns), or
  // through the death of the process only (in the system's page cache, at no cost to the event).
  enum class Durability { machineCrash, processDeath };
  // Kept in the journal at `path` too (owner-only, never through a symbolic link), with the ids it
  // already holds read back.
  static Result<std::unique_ptr<DeliveryLedger>> open(const std::string& path, std::size_t keep = kKeep,
                                                      Durability durability = Durability::machineCrash);
  ~DeliveryLedger();
  DeliveryLedger(const DeliveryLedger&) = delete;
  DeliveryLedger& operator=(const DeliveryLedger&) = delete;

  // Whether an id can be remembered: 1 to 256 bytes, none of them blank or a control character. Other
  // ids (and the empty one) are taken as no id: the event is acted on every time.
  static bool usable(std::string_view id);

  enum class Claim {
    act,     // the caller acts, then records or releases the id
    repeat,  // acted on before: the caller does nothing
    gaveUp,  // `stop` was requested while another request held the id
  };
  Claim claim(const std::string& id, std::stop_token stop = {});
  // The id was acted on: remembered from now on. With a journal, the id is on disk before this returns;
  // a failed write is returned (the id is still remembered until the process ends).
  Status record(const std::string& id);
  // The id claimed was not acted on: a later delivery may act on it.
  void release(const std::string& id);

  bool seen(const std::string& id) const;
  std::size_t size() const;

 private:
  DeliveryLedger(std::size_t keep, std::string path, int fd, Durability durability)
      : keep_(keep), path_(std::move(path)), durability_(durability), fd_(fd) {}
  void remember(const std::string& id);  // mu_ held
  Status compact();                      // mu_ held

  const std::size_t keep_;
  const Persist persist_;   // set: kept by it rather than a journal
  const std::string path_;  // empty: memory only
  const Durability durability_ = Durability::machineCrash;
  mutable std::mutex mu_;
  std::condition_variable_any released_;
  std::deque<std::string> order_;           // guarded by mu_; oldest first
  std::unordered_set<std::string> ids_;     // guarded by mu_
  std::unordered_set<std::string> inHand_;  // guarded by mu_; claimed, not yet recorded or released
  std::size_t lines_ = 0;                   // guarded by mu_; lines in the journal
  int fd_ = -1;                             // guarded by mu_
};

}  // namespace korva
