/*
 * Keeps the dispatcher's state as one value and the handled delivery ids as one key each. Writes
 * from save() and recordDelivery() meet in fencedWrite(), which ties them to the leader key and
 * retries for a short while, whereas reads carry no fence. openDeliveries() must run before ids
 * are recorded, because it rebuilds the generation counters that recordDelivery() advances under
 * mu_.
 */
#include "dispatcher/etcd_store.h"

#include <algorithm>
#include <charconv>
#include <thread>

namespace korva::dispatcher {
namespace {

std::string stateKey(const std::string& prefix) { return prefix + "state"; }
std::string deliveriesPrefix(const std::string& prefix) { return prefix + "deliveries/"; }
std::string generationPrefix(const std::string& prefix, std::int64_t generation) {
  // Generation 3 gives "deliveries/00000003/" after the prefix. The closing slash keeps a prefix
  // delete within one generation.
  return fmt::format("{}{:08d}/", deliveriesPrefix(prefix), generation);
}

Error unavailable(Error error) { return std::move(error.mark<StateUnavailable>()); }

Result<std::optional<dispatcherState>> decodeStored(const Result<std::optional<EtcdKeyValue>>& stored) {
  if (!stored) return fail(unavailable(wrap(stored.error(), "read failed")));
  // An absent key is a success without a value. Only a failed read counts as StateUnavailable; a
  // value that does not decode is a plain error.
  if (!*stored) return std::optional<dispatcherState>();
  auto state = decodeState((*stored)->value);
  if (!state) return fail(wrap(state.error(), "unmarshal failed"));
  return std::optional<dispatcherState>(std::move(*state));
}

}  // namespace

std::string leaderKey(const std::string& prefix) { return prefix + "leader"; }

EtcdStore::EtcdStore(const EtcdClient& client, std::string prefix, std::int64_t fenceRevision)
    : client_(client), prefix_(std::move(prefix)), fence_(fenceRevision) {}

Result<std::optional<dispatcherState>> EtcdStore::read(const EtcdClient& client, const std::string& prefix) {
  return decodeStored(client.get(stateKey(prefix)));
}

Result<std::optional<dispatcherState>> EtcdStore::load() { return read(client_, prefix_); }

Status EtcdStore::save(const dispatcherState& state) {
  return fencedWrite({EtcdOp::put(stateKey(prefix_), encodeState(state))});
}

Status EtcdStore::fencedWrite(const std::vector<EtcdOp>& ops) {
  // A write that fails while etcd elects a new leader of its own (a member gone) is sent again for a
  // moment: it is whole values, fenced, so sending it twice does no harm.
  const auto giveUp = std::chrono::steady_clock::now() + kWriteRetryLimit;
  for (;;) {
    // The fence is compared again on each attempt, so a retry cannot write once the key has
    // changed hands.
    auto result = client_.txn({EtcdCompare{.key = leaderKey(prefix_), .createRevision = fence_}}, ops);
    if (result && !result->succeeded)
      return fail(unavailable(errorf("etcd write refused: another dispatcher acts now")));
    if (result) return {};
    // Gives up when the next attempt would start at or past the limit. The limit does not cut
    // short a call already under way.
    if (std::chrono::steady_clock::now() + kWriteRetryPause >= giveUp)
      return fail(unavailable(wrap(result.error(), "etcd write failed")));
    std::this_thread::sleep_for(kWriteRetryPause);
  }
}

Result<std::unique_ptr<DeliveryLedger>> EtcdStore::openDeliveries() {
  auto stored = client_.rangePrefix(deliveriesPrefix(prefix_));
  if (!stored) return fail(unavailable(wrap(stored.error(), "reading delivery ids")));
  struct known {
    std::int64_t generation;
    std::int64_t revision;
    std::string id;
  };
  std::vector<known> ids;
  const std::size_t skip = deliveriesPrefix(prefix_).size();
  for (const EtcdKeyValue& kv : *stored) {
    const std::string_view rest = std::string_view(kv.key).substr(skip);
    const std::size_t slash = rest.find('/');
    std::int64_t generation = 0;
    // A key without a whole number before its slash is not one of the recorded ids and is passed
    // over.
    if (slash == std::string_view::npos ||
        std::from_chars(rest.data(), rest.data() + slash, generation).ptr != rest.data() + slash)
      continue;
    ids.push_back({generation, kv.modRevision, std::string(rest.substr(slash + 1))});
  }
  // Oldest first, so that the ledger forgets the oldest ones first.
  std::sort(ids.begin(), ids.end(), [](const known& a, const known& b) {
    // Within a generation the etcd revision of the write gives the order.
    return std::tie(a.generation, a.revision) < std::tie(b.generation, b.revision);
  });
  std::vector<std::string> order;
  {
    std::lock_guard lock(mu_);
    // Counting goes on where the stored ids end, so a new term fills up the last generation
    // instead of starting another.
    generation_ = ids.empty() ? 0 : ids.back().generation;
    inGeneration_ = 0;
    for (known& entry : ids) {
      if (entry.generation == generation_) ++inGeneration_;
      order.push_back(std::move(entry.id));
    }
  }
  // The callback holds `this`, so the store must outlive the ledger.
  return std::make_unique<DeliveryLedger>([this](const std::string& id) { return recordDelivery(id); },
                                          order);
}

Status EtcdStore::recordDelivery(const std::string& id) {
  // Held across the etcd write, so that two ids cannot both be counted against the same old
  // generation.
  std::lock_guard lock(mu_);
  std::vector<EtcdOp> ops;
  std::int64_t generation = generation_;
  // A full generation starts the next one, and the one before it goes: between one and two
  // generations' worth of ids stay, as many as the ledger keeps in memory and more.
  if (inGeneration_ >= DeliveryLedger::kKeep) {
    ++generation;
    // When generation 4 is full, 5 begins and 3 is deleted, leaving 4 and 5. The delete and the
    // put share one transaction, so neither happens alone.
    if (generation >= 2) ops.push_back(EtcdOp::deletePrefix(generationPrefix(prefix_, generation - 2)));
  }
  ops.push_back(EtcdOp::put(generationPrefix(prefix_, generation) + id, ""));
  if (auto status = fencedWrite(ops); !status) return status;
  // The counters move only after the write succeeded; a failed one leaves them as they were, and
  // the next id tries the same step again.
  if (generation != generation_) {
    generation_ = generation;
    inGeneration_ = 0;
  }
  ++inGeneration_;
  return {};
}

}  // namespace korva::dispatcher
