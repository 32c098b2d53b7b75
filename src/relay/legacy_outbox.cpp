/*
 * Reads an outbox kept as one directory per registration id with one file per waiting event, and
 * merges the copies of an event by sequence number. It changes nothing on disk; directories of
 * unknown ids are listed too, but their events are not read.
 */
#include "relay/legacy_outbox.h"

#include <charconv>
#include <filesystem>
#include <map>
#include <optional>

#include "base/fs.h"

namespace korva::relay {
namespace {

struct eventFileName {
  std::uint64_t seq = 0;
  Clock::TimePoint received{};
};

// "42-1700000000000.json" gives sequence 42 and a receipt time in milliseconds; "42x-1.json" is
// refused because the number must reach the dash.
std::optional<eventFileName> parseEventFileName(const std::string& name) {
  if (!name.ends_with(".json")) return std::nullopt;  // the temporary files of an interrupted write
  const auto dash = name.find('-');
  if (dash == std::string::npos) return std::nullopt;
  std::uint64_t seq = 0;
  std::int64_t ms = 0;
  const char* end = name.data() + name.size() - 5;
  if (std::from_chars(name.data(), name.data() + dash, seq).ptr != name.data() + dash) return std::nullopt;
  if (std::from_chars(name.data() + dash + 1, end, ms).ptr != end) return std::nullopt;
  return eventFileName{seq, Clock::TimePoint(std::chrono::milliseconds(ms))};
}

}  // namespace

Result<legacyOutbox> readLegacyOutbox(const std::string& outboxDirectory,
                                      const std::set<std::string>& known) {
  legacyOutbox out;
  std::map<std::uint64_t, journalEvent> found;
  std::error_code ec;
  for (const auto& directory : std::filesystem::directory_iterator(outboxDirectory, ec)) {
    if (!directory.is_directory()) continue;
    out.directories.push_back(directory.path().string());
    const std::string id = directory.path().filename().string();
    if (!known.contains(id)) continue;
    for (const auto& file : std::filesystem::directory_iterator(directory.path(), ec)) {
      const auto name = parseEventFileName(file.path().filename().string());
      if (!name) continue;
      auto body = fs::readFile(file.path().string());
      if (!body) return fail(body.error());
      // Files numbered 42 under two ids become one event waiting for both.
      journalEvent& event = found[name->seq];
      event.seq = name->seq;
      event.received = name->received;
      event.body = std::make_shared<const std::string>(std::move(*body));
      event.waiting.insert(id);
    }
    // Leaves at once, since opening the next directory successfully would clear the error.
    if (ec) break;
  }
  if (ec) return failf("reading {}: {}", outboxDirectory, ec.message());
  // The map is ordered by sequence number, so the events come out ascending.
  for (auto& [seq, event] : found) out.events.push_back(std::move(event));
  return out;
}

}  // namespace korva::relay
