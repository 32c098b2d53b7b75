// The comments already forwarded, by Forgejo's comment id, so that a comment coming again is forwarded
// once: Forgejo's "Replay" of a delivery sends the same comment under a new delivery id. The latest ids
// are remembered in a file of one id per line that grows by appending and is rewritten, with only the
// ids kept, once it holds twice as many.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_set>

#include "base/error.h"

namespace korva::relay {

class CommentLedger {
 public:
  explicit CommentLedger(std::string path, std::size_t keep = 10000) : path_(std::move(path)), keep_(keep) {}
  ~CommentLedger();
  CommentLedger(const CommentLedger&) = delete;
  CommentLedger& operator=(const CommentLedger&) = delete;

  // Reads the ids remembered so far; a missing file remembers none.
  Status open();
  bool seen(std::int64_t commentId) const { return ids_.contains(commentId); }
  // Remembers the id on disk (synced) before it returns; the oldest id beyond the bound is forgotten.
  Status record(std::int64_t commentId);

 private:
  Status compact();
  Status openForAppend();

  std::string path_;
  std::size_t keep_;
  std::deque<std::int64_t> order_;  // oldest first
  std::unordered_set<std::int64_t> ids_;
  std::size_t lines_ = 0;  // lines in the file
  int fd_ = -1;
};

}  // namespace korva::relay
