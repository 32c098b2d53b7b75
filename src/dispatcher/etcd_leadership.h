// Which of several dispatchers acts: the one holding the leader key, created on a lease of its own and
// kept alive while it acts. A standby looks for the key every kPollInterval and creates it once it is
// gone (its holder's lease lapsed, or it gave the key up), so a dead leader is replaced within the lease
// time plus the poll interval.
//
// The leader stops acting as soon as it cannot be sure of its lease (no renewal answered within the
// lease time, counted from the last renewal sent), when renewal finds the lease gone, and when told to
// (stepDown: a fenced write failed). It then revokes its lease, so the others need not wait for it to
// lapse; a revocation that cannot reach etcd is tried again while campaigning.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "core/etcd_client.h"

namespace korva::dispatcher {

class EtcdLeadership {
 public:
  static constexpr std::chrono::milliseconds kPollInterval{250};

  struct Term {
    std::int64_t fenceRevision = 0;  // the leader key's creation revision
    std::int64_t lease = 0;
    // Until when the lease surely holds: its time counted from when it was granted or last renewed.
    std::chrono::steady_clock::time_point sureUntil;
  };
  struct Hooks {
    // This candidate holds the key now. False: it could not take up the role (the term ends at once).
    std::function<bool(const Term&)> elected;
    // The term ended: act no more.
    std::function<void()> deposed;
  };

  // candidate: the value written under the key (who acts). The client must outlive this.
  EtcdLeadership(const EtcdClient& client, std::string key, std::string candidate, std::chrono::seconds lease,
                 Hooks hooks);

  // Campaigns and leads until `stop`; a term in progress then ends (deposed, lease revoked).
  void run(std::stop_token stop);
  // Ends the current term from any thread; run() calls `deposed`.
  void stepDown();

 private:
  // Creates the key if it is gone; the new term if this candidate now holds it.
  std::optional<Term> campaign();
  // Keeps the term's lease alive until it is lost, stepDown() or `stop`; why the term ended.
  std::string lead(Term term, std::stop_token stop);
  void endTerm(const Term& term);
  // Waits for `limit`, stepDown() or `stop`; whether a step-down was asked.
  bool waitFor(std::chrono::steady_clock::duration limit, std::stop_token stop);

  const EtcdClient& client_;
  const std::string key_;
  const std::string candidate_;
  const std::chrono::seconds lease_;
  const Hooks hooks_;
  std::int64_t staleLease_ = 0;  // run()'s own; a lease whose revocation did not reach etcd
  std::mutex mu_;
  std::condition_variable_any wake_;
  bool stepDownAsked_ = false;  // guarded by mu_
};

}  // namespace korva::dispatcher
