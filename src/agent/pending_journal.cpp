/*
 * Keeps records that still await handling in an append-only file, so that they survive a restart.
 * An add entry stores a record and a take entry cancels it by id; opening the journal replays both
 * and hands the remaining entries to the caller. The same entries are held in memory, in id order,
 * and the file is rewritten from them at opening and once enough have been taken. One mutex guards
 * the list, the descriptor and the counters.
 */
#include "agent/pending_journal.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "base/fs.h"

namespace korva::agent {
namespace {

// On failure, including a number too large for 64 bits, the text is not advanced.
bool readNumber(std::string_view& text, std::uint64_t& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc{} || end == text.data()) return false;
  text.remove_prefix(static_cast<size_t>(end - text.data()));
  return true;
}

bool skip(std::string_view& text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return false;
  text.remove_prefix(prefix.size());
  return true;
}

// The open entries of a journal's bytes, oldest first, and the highest id seen; stops at a torn entry.
std::vector<pendingJournal::Entry> readEntries(std::string_view text, std::uint64_t& lastId) {
  std::vector<pendingJournal::Entry> open;
  for (;;) {
    std::uint64_t id = 0;
    if (skip(text, "add ")) {
      std::uint64_t length = 0;
      if (!readNumber(text, id) || !skip(text, " ") || text.empty()) break;
      char kind = text.front();
      text.remove_prefix(1);
      if (!skip(text, " ") || !readNumber(text, length) || !skip(text, "\n")) break;
      if (text.size() < length + 1 || text[length] != '\n') break;
      // An entry of another kind is passed over without ending the replay, and its id still counts
      // below.
      if (kind == static_cast<char>(pendingJournal::Kind::queued) ||
          kind == static_cast<char>(pendingJournal::Kind::command))
        open.push_back({id, static_cast<pendingJournal::Kind>(kind), std::string(text.substr(0, length))});
      text.remove_prefix(length + 1);
    } else if (skip(text, "take ")) {
      if (!readNumber(text, id) || !skip(text, "\n")) break;
      std::erase_if(open, [id](const auto& entry) { return entry.id == id; });
    } else {
      break;
    }
    // Taken ids count too: "add 5" followed by "take 5" leaves nothing open but gives 5.
    lastId = std::max(lastId, id);
  }
  return open;
}

// The length in the header lets a record contain newlines, even lines that look like entries. A
// five-byte record with id 7 gives "add 7", its kind, "5", then the record on the next line.
std::string addLine(const pendingJournal::Entry& entry) {
  return fmt::format("add {} {} {}\n{}\n", entry.id, static_cast<char>(entry.kind), entry.record.size(),
                     entry.record);
}

// The journal sits beside the WAKEUP log, often in /tmp, and holds the records with their tokens: it is
// trusted as the log is, and open to nobody else.
Result<int> openForAppend(const std::string& path) {
  auto fd = fs::openOwnFile(path, O_WRONLY | O_APPEND | O_CREAT, 0600, fs::kOpenToOthers);
  if (!fd) return fail(wrapf(fd.error(), "opening pending journal {}", path));
  return fd;
}

}  // namespace

Result<std::unique_ptr<pendingJournal>> pendingJournal::open(const std::string& path,
                                                             std::vector<Entry>& restored) {
  // Opened before reading, since O_CREAT makes the file on a first start.
  auto fd = openForAppend(path);
  if (!fd) return fail(fd.error());
  auto text = fs::readOwnFile(path, fs::kOpenToOthers);
  if (!text) {
    ::close(*fd);
    return fail(wrapf(text.error(), "reading pending journal {}", path));
  }
  // An empty journal thus starts with id 1, leaving 0 free to mean "not journaled".
  std::uint64_t lastId = 0;
  restored = readEntries(*text, lastId);
  std::unique_ptr<pendingJournal> journal(new pendingJournal(path, *fd, lastId + 1, restored));
  std::lock_guard lock(journal->mu_);
  // Drops cancelled entries and a torn tail. Replay stops at a torn entry, so anything appended
  // behind it would be lost.
  journal->compact();
  return journal;
}

pendingJournal::pendingJournal(std::string path, int fd, std::uint64_t nextId, std::vector<Entry> open)
    : path_(std::move(path)), fd_(fd), nextId_(nextId), open_(std::move(open)) {}

pendingJournal::~pendingJournal() {
  if (fd_ >= 0) ::close(fd_);
}

bool pendingJournal::append(std::string_view bytes) { return fs::writeAll(fd_, bytes) == 0; }

std::uint64_t pendingJournal::add(Kind kind, std::string_view record) {
  std::lock_guard lock(mu_);
  Entry entry{nextId_++, kind, std::string(record)};
  if (fd_ < 0 || !append(addLine(entry))) return 0;
  open_.push_back(std::move(entry));
  return open_.back().id;
}

void pendingJournal::take(const std::vector<std::uint64_t>& ids) {
  std::lock_guard lock(mu_);
  std::string lines;
  for (std::uint64_t id : ids) {
    // This is what add returns for a record it could not write.
    if (id == 0) continue;
    // The binary search needs open_ sorted by id, which holds as ids only grow and add appends at
    // the end.
    auto it = std::lower_bound(open_.begin(), open_.end(), id,
                               [](const Entry& entry, std::uint64_t wanted) { return entry.id < wanted; });
    if (it == open_.end() || it->id != id) continue;
    open_.erase(it);
    lines += fmt::format("take {}\n", id);
    ++taken_;
  }
  if (fd_ >= 0) append(lines);
  // With 10 entries open the 65th take triggers a rewrite; with 100 open, the 101st.
  if (taken_ > 64 && taken_ > open_.size()) compact();
}

// The caller must hold mu_.
void pendingJournal::compact() {
  std::string bytes;
  for (const Entry& entry : open_) bytes += addLine(entry);
  // On failure the old file stays in use and taken_ is kept, so the next take tries again.
  if (!fs::atomicReplace(path_, bytes, 0600)) return;
  // The old descriptor still refers to the replaced file, so appends need a new one.
  if (auto fd = openForAppend(path_)) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = *fd;
  }
  taken_ = 0;
}

}  // namespace korva::agent
