// Where the dispatcher keeps its state: the slot table, the queue, the Matrix sync position and the
// delivery ids acted on. The state file is the default (state_file_store.h); etcd lets several
// dispatchers share one state, of which only the acting one writes (etcd_store.h). Routing does not know
// which it has.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "base/error.h"
#include "core/delivery_ledger.h"
#include "dispatcher/drain_targets.h"
#include "dispatcher/state_file.h"

namespace korva::dispatcher {

// Marks a failure after which this dispatcher must not act on the state it holds: the store could not be
// read, or a write was refused because another dispatcher acts now (or its outcome is unknown).
struct StateUnavailable {};

class StateStore {
 public:
  virtual ~StateStore() = default;

  // The state saved last; nothing before the first save. Errors read "read failed: ..." or
  // "unmarshal failed: ...".
  virtual Result<std::optional<dispatcherState>> load() = 0;
  // Replaces the saved state whole. Errors read "<step> failed: ...".
  virtual Status save(const dispatcherState& state) = 0;
  // The ledger of delivery ids acted on, holding the ids recorded before.
  virtual Result<std::unique_ptr<DeliveryLedger>> openDeliveries() = 0;
  // Whether another dispatcher may take over this state while the work this one sent out is still under
  // way: a slot's new work is then stored before the slot is sent it.
  virtual bool shared() const { return false; }
  // Which slot each queue element out for delivery goes to (drain_targets.h). A shared store needs
  // none (the slot's work is stored before it is sent), nor does no store at all.
  virtual Status saveDrainTargets(const std::vector<drainTarget>&) { return {}; }
  virtual Result<std::vector<drainTarget>> loadDrainTargets() { return std::vector<drainTarget>(); }
};

// No state kept at all (an empty state-file path).
class NoStateStore : public StateStore {
 public:
  Result<std::optional<dispatcherState>> load() override { return std::optional<dispatcherState>(); }
  Status save(const dispatcherState&) override { return {}; }
  Result<std::unique_ptr<DeliveryLedger>> openDeliveries() override {
    return std::make_unique<DeliveryLedger>();
  }
};

}  // namespace korva::dispatcher
