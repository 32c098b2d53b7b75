// Several dispatchers over one state in etcd. This process campaigns for the acting role; while it holds
// it, one Dispatcher acts over the fenced store (etcd_store.h), made afresh with the state loaded from
// etcd at the start of each term, so nothing a former term held in memory survives it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/etcd_client.h"
#include "dispatcher/etcd_leadership.h"
#include "dispatcher/http_api.h"

namespace korva::dispatcher {

struct EtcdSettings {
  std::vector<std::string> endpoints;  // host:port of the members
  std::string prefix;                  // every key of this repository's dispatchers begins with it
  std::string candidate;               // who this dispatcher is, written under the leader key
  std::chrono::seconds lease{5};
};

class EtcdDispatchers : public DispatcherSource {
 public:
  struct Hooks {
    // A dispatcher over the given store, configured like every other.
    std::function<std::unique_ptr<Dispatcher>(std::unique_ptr<StateStore>)> make;
    // It acts now (its state is loaded): start what an acting dispatcher runs beside its routes.
    std::function<void(Dispatcher&)> acting;
    // It acts no more (already stopped): end what `acting` started. Called before it is let go.
    std::function<void(Dispatcher&)> standingBy;
  };

  EtcdDispatchers(const Environment& env, EtcdSettings settings, std::vector<SlotConfig> slots,
                  std::string eventToken, Hooks hooks);
  // Ends the campaign; a term in progress ends with it and its lease is revoked.
  ~EtcdDispatchers() override;

  void start();
  // Ends the campaign and the term (as the destructor does), for a shutdown in order.
  void stop();

  std::shared_ptr<Dispatcher> acting() const override;
  Result<std::optional<dispatcherState>> stored() const override;
  const std::vector<SlotConfig>& slotConfigs() const override { return slots_; }
  const std::string& eventToken() const override { return eventToken_; }

 private:
  bool elected(const EtcdLeadership::Term& term);
  void deposed();

  const EtcdSettings settings_;
  const std::vector<SlotConfig> slots_;
  const std::string eventToken_;
  const Hooks hooks_;
  // Renewals must be answered well within the lease, writes may take longer.
  const EtcdClient leaseClient_;
  const EtcdClient storeClient_;
  EtcdLeadership leadership_;
  mutable std::mutex mu_;
  std::shared_ptr<Dispatcher> acting_;  // guarded by mu_
  std::jthread campaign_;
};

}  // namespace korva::dispatcher
