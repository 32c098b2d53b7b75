/*
 * Guards a journal of event keys: record() fails until open() has succeeded, while seen() answers
 * false before then.
 */
#include "relay/forwarded_ledger.h"

namespace korva::relay {

Status ForwardedLedger::open() {
  auto ledger = DeliveryLedger::open(path_, keep_);
  if (!ledger) return fail(ledger.error());
  keys_ = std::move(*ledger);
  return {};
}

Status ForwardedLedger::record(const std::string& key) {
  if (!keys_) return failf("forwarded-event ledger {} is not open", path_);
  return keys_->record(key);
}

}  // namespace korva::relay
