/*
 * Alternates between trying to create the leader key and holding it, until told to stop. A won
 * term is renewed on a second thread while the run() thread calls the elected hook, so the two
 * hooks run on one thread and never overlap. The threads meet through stepDownAsked_ and wake_
 * under mu_, while staleLease_ is touched by the run() thread alone.
 */
#include "dispatcher/etcd_leadership.h"

#include <thread>

#include "base/log.h"

namespace korva::dispatcher {

using Clock = std::chrono::steady_clock;

EtcdLeadership::EtcdLeadership(const EtcdClient& client, std::string key, std::string candidate,
                               std::chrono::seconds lease, Hooks hooks)
    : client_(client),
      key_(std::move(key)),
      candidate_(std::move(candidate)),
      lease_(lease),
      hooks_(std::move(hooks)) {}

void EtcdLeadership::run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    // Until it goes, the key may still be held on it.
    if (staleLease_ != 0 && client_.revokeLease(staleLease_)) staleLease_ = 0;
    {
      std::lock_guard lock(mu_);
      // A request left over from the former term must not end the next one at once.
      stepDownAsked_ = false;
    }
    std::optional<Term> term = campaign();
    if (!term) {
      waitFor(kPollInterval, stop);
      continue;
    }
    // The lease is kept alive from the start: taking up the role (loading the state, checking the busy
    // slots' listeners) may take longer than the lease.
    std::string why;
    std::jthread leading([&] { why = lead(*term, stop); });
    const bool tookUp = hooks_.elected(*term);
    if (!tookUp) stepDown();
    // The renewal thread writes `why`, so it may be read only after the join.
    leading.join();
    if (tookUp) {
      hooks_.deposed();
      logf("dispatcher: stopped acting: {}", why);
    }
    endTerm(*term);
    if (!tookUp) {
      {
        std::lock_guard lock(mu_);
        stepDownAsked_ = false;
      }
      waitFor(kPollInterval, stop);
    }
  }
}

void EtcdLeadership::stepDown() {
  std::lock_guard lock(mu_);
  stepDownAsked_ = true;
  wake_.notify_all();
}

std::optional<EtcdLeadership::Term> EtcdLeadership::campaign() {
  auto holder = client_.get(key_);
  if (!holder || *holder) return std::nullopt;
  // Taken before the request, so its travel time counts against the term: a 5 s lease asked for at
  // t=0 and granted at t=1 is held sure until t=5, not t=6.
  const auto asked = Clock::now();
  auto lease = client_.grantLease(lease_.count());
  if (!lease) return std::nullopt;
  auto created =
      client_.txn({EtcdCompare{.key = key_, .createRevision = 0}}, {EtcdOp::put(key_, candidate_, *lease)});
  if (created && created->succeeded)
    return Term{.fenceRevision = created->revision, .lease = *lease, .sureUntil = asked + lease_};
  // Another candidate came first, or the outcome is unknown: either way the lease must not hold the key.
  if (!client_.revokeLease(*lease)) staleLease_ = *lease;
  return std::nullopt;
}

std::string EtcdLeadership::lead(Term term, std::stop_token stop) {
  // Whole seconds: a 5 s lease is renewed every 1 s. An unanswered renewal leaves sureUntil alone
  // and is tried again until that time is reached.
  const auto renewEvery = lease_ / 3;
  for (;;) {
    const auto untilSure = term.sureUntil - Clock::now();
    if (untilSure <= Clock::duration::zero()) return "the lease could not be renewed in time";
    if (waitFor(std::min<Clock::duration>(renewEvery, untilSure), stop)) return "stepped down";
    if (stop.stop_requested()) return "shutting down";
    const auto sent = Clock::now();
    auto left = client_.keepAlive(term.lease);
    if (left && *left <= 0) return "the lease has expired";
    if (left) term.sureUntil = sent + std::chrono::seconds(*left);
  }
}

void EtcdLeadership::endTerm(const Term& term) {
  if (!client_.revokeLease(term.lease)) staleLease_ = term.lease;
}

bool EtcdLeadership::waitFor(Clock::duration limit, std::stop_token stop) {
  std::unique_lock lock(mu_);
  // Gives the predicate's value, so `stop` or a timeout alone yields false and lead() checks
  // `stop` itself.
  return wake_.wait_for(lock, stop, limit, [&] { return stepDownAsked_; });
}

}  // namespace korva::dispatcher
