// Which slot each queue element out for delivery goes to, in a file of its own beside the state file
// (whose format stays as it is), written before the element is posted: after a crash in the middle of a
// delivery the element goes first to the slot that may already have it (the same message with the same
// delivery id, which the slot's listener recognises), rather than to a second slot.
//
// The file holds a JSON array of {"slot", "repo", "issue"}; an entry whose element is no longer queued
// is out of date and ignored.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "base/json.h"

namespace korva::dispatcher {

struct drainTarget {
  std::string Slot{};
  std::string Repo{};
  std::int64_t Issue = 0;

  bool operator==(const drainTarget&) const = default;
};

nlohmann::ordered_json toJson(const drainTarget& target);
void readJson(json::Reader& reader, drainTarget& target);

inline std::string drainTargetsPath(const std::string& stateFile) { return stateFile + ".draining"; }

}  // namespace korva::dispatcher
