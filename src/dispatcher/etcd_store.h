// The dispatcher's state in etcd, for several dispatchers of which one acts. Under the key prefix:
//   leader                   the acting dispatcher's name, on its lease (etcd_leadership.h)
//   state                    the whole state, the same JSON as the state file
//   deliveries/<gen>/<id>    the delivery ids acted on, in generations of DeliveryLedger::kKeep ids; the
//                            generation two behind the current one is deleted when a new one begins
// Every write is one transaction that succeeds only while the leader key is the one this dispatcher
// created (its creation revision, the fence): once its lease has lapsed and another dispatcher took
// over, or the key is gone, the write changes nothing and fails as StateUnavailable. So does a write
// that etcd cannot take for kWriteRetryLimit (unreachable, no quorum).
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "core/etcd_client.h"
#include "dispatcher/state_store.h"

namespace korva::dispatcher {

// The leader key under a prefix.
std::string leaderKey(const std::string& prefix);

class EtcdStore : public StateStore {
 public:
  static constexpr std::chrono::milliseconds kWriteRetryLimit{2000};
  static constexpr std::chrono::milliseconds kWriteRetryPause{100};

  // fenceRevision: the creation revision of the leader key this dispatcher holds. The client must outlive
  // the store.
  EtcdStore(const EtcdClient& client, std::string prefix, std::int64_t fenceRevision);

  Result<std::optional<dispatcherState>> load() override;
  Status save(const dispatcherState& state) override;
  Result<std::unique_ptr<DeliveryLedger>> openDeliveries() override;
  bool shared() const override { return true; }

  // Reads the state without a fence, for the views of a dispatcher that does not act.
  static Result<std::optional<dispatcherState>> read(const EtcdClient& client, const std::string& prefix);

 private:
  // Runs the operations if this dispatcher still holds the leader key.
  Status fencedWrite(const std::vector<EtcdOp>& ops);
  Status recordDelivery(const std::string& id);

  const EtcdClient& client_;
  const std::string prefix_;
  const std::int64_t fence_;
  std::mutex mu_;
  std::int64_t generation_ = 0;   // guarded by mu_
  std::size_t inGeneration_ = 0;  // guarded by mu_; ids recorded in it
};

}  // namespace korva::dispatcher
