/*
 * Guards a journal of decimal comment ids: record() fails until open() has succeeded, while seen()
 * answers false before then.
 */
#include "relay/comment_ledger.h"

namespace korva::relay {

Status CommentLedger::open() {
  auto ledger = DeliveryLedger::open(path_, keep_);
  if (!ledger) return fail(ledger.error());
  ids_ = std::move(*ledger);
  return {};
}

Status CommentLedger::record(std::int64_t commentId) {
  if (!ids_) return failf("comment ledger {} is not open", path_);
  return ids_->record(std::to_string(commentId));
}

}  // namespace korva::relay
