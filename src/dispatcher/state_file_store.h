// The state file: the whole state as one JSON file, replaced atomically on every save, with the
// delivery ids acted on in a journal beside it (`<state file>.deliveries`) and the slots queue elements
// are out for delivery to in `<state file>.draining`.
#pragma once

#include <string>

#include "dispatcher/state_store.h"

namespace korva::dispatcher {

class StateFileStore : public StateStore {
 public:
  explicit StateFileStore(std::string path) : path_(std::move(path)) {}

  Result<std::optional<dispatcherState>> load() override;
  Status save(const dispatcherState& state) override;
  Result<std::unique_ptr<DeliveryLedger>> openDeliveries() override;
  Status saveDrainTargets(const std::vector<drainTarget>& targets) override;
  Result<std::vector<drainTarget>> loadDrainTargets() override;

  static std::string deliveriesPath(const std::string& stateFile) { return stateFile + ".deliveries"; }

 private:
  const std::string path_;
};

// The store of a --state-file value: the file, or none at all for the empty path.
std::unique_ptr<StateStore> storeForStateFile(const std::string& path);

}  // namespace korva::dispatcher
