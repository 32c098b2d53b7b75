// Where every event enters the relay, whichever way it came (a webhook, catch-up from Forgejo's API, an
// outside sender): a comment forwarded before is recognised by its id and not forwarded again; anything
// else is queued durably for every registration that wants it.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "relay/comment_ledger.h"
#include "relay/event_router.h"
#include "relay/forgejo_payload.h"

namespace korva::relay {

class Intake {
 public:
  Intake(EventRouter& router, CommentLedger& comments) : router_(router), comments_(comments) {}

  // How many registrations the event was queued for; nullopt for a comment forwarded before.
  Result<std::optional<std::size_t>> take(const relayEvent& event);
  // Whether the comment was forwarded before (a hint: take() decides).
  bool forwardedBefore(std::int64_t commentId) {
    std::lock_guard lock(mu_);
    return comments_.seen(commentId);
  }
  // An event record as an outside sender wrote it, queued as it is.
  Result<std::size_t> takeRecord(const eventKey& key, const std::string& body) {
    return router_.route(key, body);
  }

 private:
  EventRouter& router_;
  std::mutex mu_;            // one comment at a time from "seen?" to "recorded"
  CommentLedger& comments_;  // guarded by mu_
};

}  // namespace korva::relay
