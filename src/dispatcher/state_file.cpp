/*
 * Turns the dispatcher's state into JSON text and back. encodeState writes the slots by name, the
 * queue and, when there is one, the Matrix sync position. decodeState reads the text into
 * intermediate stored types first, then converts slot times and the sync position itself, so each
 * can fail in its own way. The key names in the readJson functions must match those that toJson
 * and encodeState write.
 */
#include "dispatcher/state_file.h"

namespace korva::dispatcher {
namespace {

// A slot entry as stored, with its time still as the JSON value read.
struct storedSlot {
  std::string Status;
  std::int64_t AssignedIssue = 0;
  std::string AssignedRepo;
  std::string AssignedDelivery;
  nlohmann::ordered_json AssignedAt;  // absent or null: the zero time
  std::int64_t OpenedPR = 0;
};

void readJson(json::Reader& reader, storedSlot& slot) {
  reader.field("status", slot.Status)
      .field("assigned_issue", slot.AssignedIssue)
      .field("assigned_repo", slot.AssignedRepo)
      .field("assigned_delivery", slot.AssignedDelivery)
      .field("assigned_at", slot.AssignedAt)
      .field("opened_pr", slot.OpenedPR);
}

struct storedState {
  std::map<std::string, storedSlot> slots;
  std::vector<queuedWork> queue;
  // Held as raw JSON so that decodeState can drop a bad position without losing the slots and
  // queue.
  nlohmann::ordered_json matrixSync;
};

void readJson(json::Reader& reader, storedState& state) {
  reader.field("slots", state.slots).field("queue", state.queue).field("matrix_sync", state.matrixSync);
}

}  // namespace

// Status and time are written even when unset; an AssignedIssue of 0 leaves out its key, and
// storedSlot starts that field at 0.
nlohmann::ordered_json toJson(const persistedSlot& slot) {
  return json::Object()
      .field("status", slot.Status)
      .omitEmpty("assigned_issue", slot.AssignedIssue)
      .omitEmpty("assigned_repo", slot.AssignedRepo)
      .omitEmpty("assigned_delivery", slot.AssignedDelivery)
      .field("assigned_at", formatRFC3339Nano(slot.AssignedAt))
      .omitEmpty("opened_pr", slot.OpenedPR)
      .build();
}

std::string encodeState(const dispatcherState& state) {
  auto value = nlohmann::ordered_json::object();
  value["slots"] = json::toValue(state.slots);
  value["queue"] = state.queue.empty() ? nlohmann::ordered_json(nullptr) : json::toValue(state.queue);
  // No key is written without a position, and decodeState then leaves matrixSync unset.
  if (state.matrixSync) value["matrix_sync"] = matrix::toJson(*state.matrixSync);
  return json::encode(value, 2);
}

Result<dispatcherState> decodeState(std::string_view bytes) {
  storedState stored;
  if (auto status = json::decode(bytes, stored); !status) return fail(status.error());
  dispatcherState state{.queue = std::move(stored.queue)};
  // An unreadable position only costs the resumption: the loop then starts with a fresh initial sync.
  if (stored.matrixSync.is_object()) {
    if (auto checkpoint = matrix::checkpointFromJson(stored.matrixSync)) state.matrixSync = *checkpoint;
  }
  for (auto& [name, slot] : stored.slots) {
    persistedSlot& out = state.slots[name];
    out = persistedSlot{.Status = slot.Status,
                        .AssignedIssue = slot.AssignedIssue,
                        .AssignedRepo = slot.AssignedRepo,
                        .AssignedDelivery = slot.AssignedDelivery,
                        .OpenedPR = slot.OpenedPR};
    auto time = json::decodeTime(slot.AssignedAt);
    // Unlike a bad sync position, one unreadable slot time rejects the whole state, queue
    // included.
    if (!time) return fail(time.error());
    out.AssignedAt = *time;
  }
  return state;
}

}  // namespace korva::dispatcher
