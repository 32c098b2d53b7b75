// The events already forwarded that may come again, by a key of their own, so that each is forwarded once:
// Forgejo's "Replay" of a delivery sends the same comment under a new delivery id, and catch-up finds again
// what a webhook brought. A comment's key is its id in decimal; a closed pull request's is
// "pr:<repo>#<number>:<closed_at>". The latest keys are remembered in a delivery journal (one a line).
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "base/error.h"
#include "core/delivery_ledger.h"

namespace korva::relay {

class ForwardedLedger {
 public:
  explicit ForwardedLedger(std::string path, std::size_t keep = DeliveryLedger::kKeep)
      : path_(std::move(path)), keep_(keep) {}

  // Reads the keys remembered so far; a missing file remembers none.
  Status open();
  bool seen(const std::string& key) const { return keys_ && keys_->seen(key); }
  // Remembers the key on disk (synced) before it returns; the oldest key beyond the bound is forgotten.
  Status record(const std::string& key);

 private:
  std::string path_;
  std::size_t keep_;
  std::unique_ptr<DeliveryLedger> keys_;
};

}  // namespace korva::relay
