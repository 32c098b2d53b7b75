#include "dispatcher/state_file_store.h"

#include "base/fs.h"
#include "base/json.h"

namespace korva::dispatcher {

Result<std::optional<dispatcherState>> StateFileStore::load() {
  // Only a file of this user that no one else may write: its queue is handed to the slots.
  auto bytes = fs::readOwnFile(path_, fs::kWritableByOthers);
  if (!bytes) {
    if (bytes.error().is<fs::NotFound>()) return std::optional<dispatcherState>();
    return fail(wrap(bytes.error(), "read failed"));
  }
  auto state = decodeState(*bytes);
  if (!state) return fail(wrap(state.error(), "unmarshal failed"));
  return std::optional<dispatcherState>(std::move(*state));
}

Status StateFileStore::save(const dispatcherState& state) {
  // Readers see the old or the new file whole, also after a crash.
  auto status = fs::atomicReplace(path_, encodeState(state), 0600);
  if (status) return {};
  // After a failed directory sync the new state is in place, only not yet safe from a crash.
  const Error& error = status.error();
  const char* step = error.is<fs::RenameFailed>() ? "rename" : error.is<fs::NotSynced>() ? "sync" : "write";
  return fail(wrapf(error, "{} failed", step));
}

Result<std::unique_ptr<DeliveryLedger>> StateFileStore::openDeliveries() {
  return DeliveryLedger::open(deliveriesPath(path_));
}

Status StateFileStore::saveDrainTargets(const std::vector<drainTarget>& targets) {
  return fs::atomicReplace(drainTargetsPath(path_), json::encode(json::toValue(targets)), 0600);
}

Result<std::vector<drainTarget>> StateFileStore::loadDrainTargets() {
  std::vector<drainTarget> targets;
  auto bytes = fs::readOwnFile(drainTargetsPath(path_), fs::kWritableByOthers);
  if (!bytes) {
    if (bytes.error().is<fs::NotFound>()) return targets;
    return fail(bytes.error());
  }
  if (auto status = json::decode(*bytes, targets); !status) return fail(status.error());
  return targets;
}

std::unique_ptr<StateStore> storeForStateFile(const std::string& path) {
  if (path.empty()) return std::make_unique<NoStateStore>();
  return std::make_unique<StateFileStore>(path);
}

}  // namespace korva::dispatcher
