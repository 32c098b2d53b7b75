/*
 * Keeps the waiting events both in a file and in a map that mirrors it. open replays the file into
 * the map and rewrites it; after that, append adds an event to both and settle takes one
 * registration off an event in both. When settled records have made the file large enough, settle
 * has compact write it anew from the map. One mutex covers map, sizes and descriptor, so records
 * from different threads do not mix.
 */
#include "relay/outbox_journal.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "base/fs.h"
#include "base/log.h"
#include "base/system_error.h"

namespace korva::relay {
namespace {

// Below this the journal is not rewritten for its delivered events: a rewrite costs a sync of its own.
constexpr std::size_t kLeastRewrite = 1 << 20;

// The journal decides what is delivered to whom: nobody else may write it (fs::openJournal).
constexpr std::string_view kWhat = "outbox journal";

// The whole text must be digits of the number: "12x" fails because parsing stops before the x.
template <class Number>
bool parseNumber(std::string_view text, Number& out) {
  return !text.empty() &&
         std::from_chars(text.data(), text.data() + text.size(), out).ptr == text.data() + text.size();
}

// Empty parts are kept, so "a,,b" gives three, and a text without the separator comes back as one
// part. The views point into the given text, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> out;
  for (std::size_t at; (at = text.find(separator)) != std::string_view::npos; text.remove_prefix(at + 1))
    out.push_back(text.substr(0, at));
  out.push_back(text);
  return out;
}

// Event 7, received at 1000 ms with body "{}" and waiting for a and b, becomes "E 7 1000 2 a,b", a
// line break, "{}" and a line break. The stated length lets a body contain line breaks itself.
std::string eventRecord(const journalEvent& event) {
  std::string ids;
  for (const std::string& id : event.waiting) ids += (ids.empty() ? "" : ",") + id;
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(event.received.time_since_epoch()).count();
  return fmt::format("E {} {} {} {}\n", event.seq, ms, event.body->size(), ids) + *event.body + "\n";
}

// The events of the journal's text still waiting for one of the known registrations, by sequence number.
// Reading stops at a record cut off by a crash.
std::map<std::uint64_t, journalEvent> readJournal(std::string_view rest, const std::set<std::string>& known) {
  std::map<std::uint64_t, journalEvent> events;
  for (std::size_t end; (end = rest.find('\n')) != std::string_view::npos;) {
    const auto fields = split(rest.substr(0, end), ' ');
    std::uint64_t seq = 0;
    if (fields.size() == 5 && fields[0] == "E") {
      std::int64_t ms = 0;
      std::size_t length = 0;
      // The record takes the header up to end, its line break, the body and a final line break.
      // For "E 7 1000 2 a" with a 2-byte body, end is 12 and the record needs 12 + 2 + 2 = 16
      // bytes; with fewer, or without the final line break, it counts as cut off.
      if (!parseNumber(fields[1], seq) || !parseNumber(fields[2], ms) || !parseNumber(fields[3], length) ||
          rest.size() < end + length + 2 || rest[end + 1 + length] != '\n')
        break;
      journalEvent event{.seq = seq,
                         .received = Clock::TimePoint(std::chrono::milliseconds(ms)),
                         .body = std::make_shared<const std::string>(rest.substr(end + 1, length))};
      for (std::string_view id : split(fields[4], ','))
        if (known.contains(std::string(id))) event.waiting.emplace(id);
      // An event that waits for no known registration is left out, but its bytes are still stepped
      // over to reach the next record.
      if (!event.waiting.empty()) events[seq] = std::move(event);
      rest.remove_prefix(end + length + 2);
    } else if (fields.size() == 3 && fields[0] == "D" && parseNumber(fields[1], seq)) {
      // A settled record for an event that was left out above finds nothing and is skipped.
      if (auto it = events.find(seq); it != events.end()) {
        it->second.waiting.erase(std::string(fields[2]));
        if (it->second.waiting.empty()) events.erase(it);
      }
      rest.remove_prefix(end + 1);
    } else {
      break;
    }
  }
  return events;
}

}  // namespace

OutboxJournal::~OutboxJournal() {
  if (fd_ >= 0) ::close(fd_);
}

// A missing file counts as an empty journal; other read errors fail. The map is ordered by
// sequence number, which makes the returned list oldest first.
Result<std::vector<journalEvent>> OutboxJournal::open(const std::set<std::string>& known) {
  auto text = fs::readOwnFile(path_, fs::kWritableByOthers);
  if (!text && !text.error().is<fs::NotFound>())
    return fail(wrapf(text.error(), "reading outbox journal {}", path_));
  std::lock_guard lock(mu_);
  waiting_ = readJournal(text ? *text : "", known);
  waitingBytes_ = 0;
  std::vector<journalEvent> out;
  for (const auto& [seq, event] : waiting_) {
    waitingBytes_ += event.body->size();
    out.push_back(event);
  }
  // Appends must not continue a cut-off record, and what was delivered need not be read again.
  if (auto status = compact(); !status) return fail(status.error());
  return out;
}

// The map is updated only after the sync succeeded, so a later rewrite does not include an event
// whose sender was told of a failure.
Status OutboxJournal::append(const journalEvent& event) {
  const std::string record = eventRecord(event);
  std::lock_guard lock(mu_);
  if (fd_ < 0) return failf("outbox journal {} is not open", path_);
  if (const int error = fs::writeAll(fd_, record)) return fail(pathError("write", path_, error));
  if (::fdatasync(fd_) != 0) return fail(pathError("sync", path_, errno));
  written_ += record.size();
  waiting_[event.seq] = event;
  waitingBytes_ += event.body->size();
  return {};
}

void OutboxJournal::settle(std::uint64_t seq, const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = waiting_.find(seq);
  // Settling the same pair twice, or an unknown event, ends here and writes no record.
  if (it == waiting_.end() || it->second.waiting.erase(id) == 0) return;
  if (it->second.waiting.empty()) {
    waitingBytes_ -= it->second.body->size();
    waiting_.erase(it);
  }
  const std::string record = fmt::format("D {} {}\n", seq, id);
  if (fd_ < 0) return;
  if (const int error = fs::writeAll(fd_, record)) {
    logf("relay: {}", pathError("write", path_, error).message());
    return;
  }
  written_ += record.size();
  // With 100 KiB of bodies waiting, the rewrite comes at 1 MiB; with 3 MiB waiting, at 6 MiB. A
  // failed rewrite is only logged, since the settled record itself has been written.
  if (written_ >= std::max(kLeastRewrite, 2 * waitingBytes_))
    if (auto status = compact(); !status)
      logf("relay: rewriting the outbox journal: {}", status.error().message());
}

// Builds the new text wholly from waiting_, so the map must be up to date before the call.
Status OutboxJournal::compact() {
  std::string text;
  for (const auto& [seq, event] : waiting_) text += eventRecord(event);
  Status replaced = fs::replaceJournal(path_, text, kWhat, fd_);
  // After NotSynced the size is updated as well, though the caller still gets the error.
  if (replaced || replaced.error().is<fs::NotSynced>()) written_ = text.size();
  return replaced;
}

}  // namespace korva::relay
