// The dispatcher's state file: slot assignments, opened pull requests and the queue, carried across
// restarts, and where the Matrix sync loop had got to ("matrix_sync", only once it has a position).
// Written with two spaces of indentation and no trailing newline; "queue" is null when empty.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "core/events.h"
#include "matrix/sync.h"

namespace korva::dispatcher {

struct persistedSlot {
  std::string Status;
  std::int64_t AssignedIssue = 0;
  std::string AssignedRepo;
  // The delivery id of the event that gave the work; kept by shared stores only, written when set.
  std::string AssignedDelivery;
  Timestamp AssignedAt;  // written always, the zero time as 0001-01-01T00:00:00Z
  std::int64_t OpenedPR = 0;
};

nlohmann::ordered_json toJson(const persistedSlot& slot);

struct dispatcherState {
  std::map<std::string, persistedSlot> slots;
  std::vector<queuedWork> queue;
  std::optional<matrix::syncCheckpoint> matrixSync;
};

std::string encodeState(const dispatcherState& state);
// Fails on bytes that are not a state file (bad JSON, a value of the wrong type, a bad time stamp).
Result<dispatcherState> decodeState(std::string_view bytes);

}  // namespace korva::dispatcher
