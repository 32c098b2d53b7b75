/*
 * Runs a leadership campaign on its own thread and keeps a dispatcher only while a term lasts.
 * Winning builds one over a store fenced with the term's revision, loads its state and then
 * publishes it through `acting_`; losing withdraws it before stopping it. `mu_` guards just that
 * pointer, so hooks run without the lock.
 */
#include "dispatcher/etcd_dispatchers.h"

#include <algorithm>

#include "base/log.h"
#include "dispatcher/etcd_store.h"

namespace korva::dispatcher {
namespace {

// The division is in whole seconds before clamping: a 3s lease gives 0 and so 250ms, 6s gives 1s,
// 10s gives 2s.
std::chrono::milliseconds renewalLimit(std::chrono::seconds lease) {
  return std::clamp<std::chrono::milliseconds>(lease / 4, std::chrono::milliseconds(250),
                                               std::chrono::seconds(2));
}

}  // namespace

EtcdDispatchers::EtcdDispatchers(const Environment& env, EtcdSettings settings, std::vector<SlotConfig> slots,
                                 std::string eventToken, Hooks hooks)
    : settings_(std::move(settings)),
      slots_(std::move(slots)),
      eventToken_(std::move(eventToken)),
      hooks_(std::move(hooks)),
      leaseClient_(env, settings_.endpoints, renewalLimit(settings_.lease)),
      storeClient_(env, settings_.endpoints, std::chrono::seconds(2)),
      leadership_(
          leaseClient_, leaderKey(settings_.prefix), settings_.candidate, settings_.lease,
          EtcdLeadership::Hooks{.elected = [this](const EtcdLeadership::Term& term) { return elected(term); },
                                .deposed = [this] { deposed(); }}) {}

EtcdDispatchers::~EtcdDispatchers() { stop(); }

void EtcdDispatchers::start() {
  campaign_ = std::jthread([this](std::stop_token stop) { leadership_.run(stop); });
}

// Does nothing before start() or when repeated, so the destructor may follow an explicit stop.
void EtcdDispatchers::stop() {
  if (!campaign_.joinable()) return;
  campaign_.request_stop();
  campaign_.join();
}

std::shared_ptr<Dispatcher> EtcdDispatchers::acting() const {
  std::lock_guard lock(mu_);
  return acting_;
}

Result<std::optional<dispatcherState>> EtcdDispatchers::stored() const {
  return EtcdStore::read(storeClient_, settings_.prefix);
}

bool EtcdDispatchers::elected(const EtcdLeadership::Term& term) {
  std::shared_ptr<Dispatcher> dispatcher =
      hooks_.make(std::make_unique<EtcdStore>(storeClient_, settings_.prefix, term.fenceRevision));
  // A former term's dispatcher, finishing a request, must not end this one.
  dispatcher->setOnStateLost([this, self = dispatcher.get()] {
    // `self` is a raw pointer because a shared one, kept in the dispatcher's own hook, would keep
    // it alive forever.
    if (acting().get() == self) leadership_.stepDown();
  });
  // Loading precedes publishing, so acting() never returns a dispatcher without its state.
  if (auto status = dispatcher->load(); !status) {
    logf("dispatcher: not acting: loading the state: {}", status.error().message());
    return false;
  }
  {
    std::lock_guard lock(mu_);
    acting_ = dispatcher;
  }
  logf("dispatcher: acting (leader key {} revision {}, lease {}s)", leaderKey(settings_.prefix),
       term.fenceRevision, settings_.lease.count());
  hooks_.acting(*dispatcher);
  return true;
}

// Moving the pointer out leaves acting() null at once; callers already holding a copy keep the
// dispatcher alive.
void EtcdDispatchers::deposed() {
  std::shared_ptr<Dispatcher> dispatcher;
  {
    std::lock_guard lock(mu_);
    dispatcher = std::move(acting_);
  }
  if (!dispatcher) return;
  // Routing under way gives up (its events are answered 503) and no drain starts any more.
  dispatcher->stop();
  hooks_.standingBy(*dispatcher);
}

}  // namespace korva::dispatcher
