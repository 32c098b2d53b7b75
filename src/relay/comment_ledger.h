// The comments already forwarded, by Forgejo's comment id, so that a comment coming again is forwarded
// once: Forgejo's "Replay" of a delivery sends the same comment under a new delivery id. The latest ids
// are remembered in a delivery journal (one id per line, in decimal).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "core/delivery_ledger.h"

namespace korva::relay {

class CommentLedger {
 public:
  explicit CommentLedger(std::string path, std::size_t keep = DeliveryLedger::kKeep)
      : path_(std::move(path)), keep_(keep) {}

  // Reads the ids remembered so far; a missing file remembers none.
  Status open();
  bool seen(std::int64_t commentId) const { return ids_ && ids_->seen(std::to_string(commentId)); }
  // Remembers the id on disk (synced) before it returns; the oldest id beyond the bound is forgotten.
  Status record(std::int64_t commentId);

 private:
  std::string path_;
  std::size_t keep_;
  std::unique_ptr<DeliveryLedger> ids_;
};

}  // namespace korva::relay
