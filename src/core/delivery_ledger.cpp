#include "core/delivery_ledger.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/fs.h"
#include "base/system_error.h"

namespace korva {
namespace {

constexpr std::size_t kLongestId = 256;

// The journal is trusted to say which events were handled: nobody else may write it (fs::openJournal).
constexpr std::string_view kWhat = "delivery journal";

}  // namespace

bool DeliveryLedger::usable(std::string_view id) {
  return !id.empty() && id.size() <= kLongestId && std::none_of(id.begin(), id.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= ' ' || byte == 0x7f;
  });
}

Result<std::unique_ptr<DeliveryLedger>> DeliveryLedger::open(const std::string& path, std::size_t keep,
                                                             Durability durability) {
  auto fd = fs::openJournal(path, kWhat);
  if (!fd) return fail(fd.error());
  std::unique_ptr<DeliveryLedger> ledger(new DeliveryLedger(keep, path, *fd, durability));
  auto text = fs::readOwnFile(path, fs::kWritableByOthers);
  if (!text) return fail(wrapf(text.error(), "reading delivery journal {}", path));
  std::lock_guard lock(ledger->mu_);
  std::string_view rest = *text;
  // A last line without its newline was cut off by a crash: that id was never recorded.
  for (auto end = rest.find('\n'); end != std::string_view::npos; end = rest.find('\n')) {
    const std::string id(rest.substr(0, end));
    rest.remove_prefix(end + 1);
    if (usable(id)) ledger->remember(id);
  }
  // Rewritten at once: appends must not continue a cut-off line, and a long file is cut to its bound.
  if (auto status = ledger->compact(); !status) return fail(status.error());
  return ledger;
}

DeliveryLedger::DeliveryLedger(Persist persist, const std::vector<std::string>& known, std::size_t keep)
    : keep_(keep), persist_(std::move(persist)) {
  for (const std::string& id : known)
    if (usable(id)) remember(id);
}

DeliveryLedger::~DeliveryLedger() {
  if (fd_ >= 0) ::close(fd_);
}

DeliveryLedger::Claim DeliveryLedger::claim(const std::string& id, std::stop_token stop) {
  if (!usable(id)) return Claim::act;
  std::unique_lock lock(mu_);
  released_.wait(lock, stop, [&] { return !inHand_.contains(id); });
  if (inHand_.contains(id)) return Claim::gaveUp;
  if (ids_.contains(id)) return Claim::repeat;
  inHand_.insert(id);
  return Claim::act;
}

Status DeliveryLedger::record(const std::string& id) {
  if (!usable(id)) return {};
  std::lock_guard lock(mu_);
  // Waiting copies go on only once the lock is free, when the id is remembered: they see a repeat.
  if (inHand_.erase(id) > 0) released_.notify_all();
  if (ids_.contains(id)) return {};
  remember(id);
  if (persist_) return persist_(id);
  if (path_.empty()) return {};
  if (fd_ < 0) return failf("delivery journal {} is not open", path_);
  const std::string line = id + "\n";
  if (const int error = fs::writeAll(fd_, line)) return fail(pathError("write", path_, error));
  if (durability_ == Durability::machineCrash && ::fdatasync(fd_) != 0)
    return fail(pathError("sync", path_, errno));
  if (++lines_ >= 2 * keep_) return compact();
  return {};
}

void DeliveryLedger::release(const std::string& id) {
  std::lock_guard lock(mu_);
  if (inHand_.erase(id) > 0) released_.notify_all();
}

bool DeliveryLedger::seen(const std::string& id) const {
  std::lock_guard lock(mu_);
  return ids_.contains(id);
}

std::size_t DeliveryLedger::size() const {
  std::lock_guard lock(mu_);
  return order_.size();
}

void DeliveryLedger::remember(const std::string& id) {
  if (!ids_.insert(id).second) return;
  order_.push_back(id);
  if (order_.size() > keep_) {
    ids_.erase(order_.front());
    order_.pop_front();
  }
}

Status DeliveryLedger::compact() {
  std::string text;
  for (const std::string& id : order_) text += id + "\n";
  Status replaced = fs::replaceJournal(path_, text, kWhat, fd_);
  if (replaced || replaced.error().is<fs::NotSynced>()) lines_ = order_.size();
  return replaced;
}

}  // namespace korva
