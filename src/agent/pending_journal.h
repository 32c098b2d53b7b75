// The listener's crash-safe record of events it has accepted and not yet handed over: each accepted
// event is appended before its sender is answered, each handed-over one is marked taken, and a restart
// reads back whatever is still open. The file only ever grows by appends between compactions, which
// rewrite it (atomically) with the open entries alone once the taken ones outnumber them.
//
// File format, one entry after another:
//   "add <id> <kind> <length>\n" followed by the record's bytes and "\n"
//   "take <id>\n"
// A torn last entry (the process died inside a write) is ignored.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace korva::agent {

class pendingJournal {
 public:
  // What an entry is waiting for.
  enum class Kind : char { queued = 'q', command = 'c' };
  struct Entry {
    std::uint64_t id;
    Kind kind;
    std::string record;
  };

  // Opens (creating owner-only when missing, never through a symbolic link) the journal at `path` and
  // reads back its open entries, oldest first; the file is compacted to them.
  static Result<std::unique_ptr<pendingJournal>> open(const std::string& path, std::vector<Entry>& restored);
  ~pendingJournal();
  pendingJournal(const pendingJournal&) = delete;
  pendingJournal& operator=(const pendingJournal&) = delete;

  // Appends the record and returns its id; 0 when the write failed (the entry then lives in memory only).
  std::uint64_t add(Kind kind, std::string_view record);
  // Marks the entries taken (id 0 is ignored).
  void take(const std::vector<std::uint64_t>& ids);

  // The journal file's path for a WAKEUP log at `logPath`.
  static std::string pathBeside(const std::string& logPath) { return logPath + ".pending"; }

 private:
  pendingJournal(std::string path, int fd, std::uint64_t nextId, std::vector<Entry> open);
  bool append(std::string_view bytes);
  // Rewrites the file with the open entries alone; mu held.
  void compact();

  const std::string path_;
  std::mutex mu_;
  int fd_;                   // guarded by mu_
  std::uint64_t nextId_;     // guarded by mu_
  std::vector<Entry> open_;  // guarded by mu_; in id order
  std::size_t taken_ = 0;    // guarded by mu_; take lines since the last compaction
};

}  // namespace korva::agent
