// Where every event enters the relay, whichever way it came (a webhook, catch-up from Forgejo's API, an
// outside sender): a comment or a pull request's closing forwarded before is recognised by its key and not
// forwarded again; anything else is queued durably for every registration that wants it.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "relay/event_router.h"
#include "relay/forgejo_payload.h"
#include "relay/forwarded_ledger.h"

namespace korva::relay {

class Intake {
 public:
  Intake(EventRouter& router, ForwardedLedger& forwarded) : router_(router), forwarded_(forwarded) {}

  // How many registrations the event was queued for; nullopt for an event forwarded before.
  Result<std::optional<std::size_t>> take(const relayEvent& event);
  // Whether the event with this key was forwarded before (a hint: take() decides).
  bool forwardedBefore(const std::string& onceKey) {
    std::lock_guard lock(mu_);
    return forwarded_.seen(onceKey);
  }
  // An event record as an outside sender wrote it, queued as it is.
  Result<std::size_t> takeRecord(const eventKey& key, const std::string& body) {
    return router_.route(key, body);
  }

 private:
  EventRouter& router_;
  std::mutex mu_;               // one keyed event at a time from "seen?" to "recorded"
  ForwardedLedger& forwarded_;  // guarded by mu_
};

}  // namespace korva::relay
