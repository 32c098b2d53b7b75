/*
 * Takes an event through the repeat check, the router and the ledger, in that order. For events
 * with a key, mu_ is held over all three steps, so two copies arriving together cannot both pass
 * the check.
 */
#include "relay/intake.h"

#include "base/json.h"
#include "base/log.h"

namespace korva::relay {

Result<std::optional<std::size_t>> Intake::take(const relayEvent& event) {
  const LogScope scope{{"delivery", event.Delivery},
                       {"repo", event.Event.Repo},
                       {"issue", event.Event.Issue ? std::to_string(event.Event.Issue) : ""}};
  const eventKey key{event.Event.Repo, event.Event.Issue, event.Event.Branch};
  const std::string body = json::encode(toJson(event));
  // Deferred so that events without a key do not wait for one another here.
  std::unique_lock lock(mu_, std::defer_lock);
  if (!event.OnceKey.empty()) {
    lock.lock();
    if (forwarded_.seen(event.OnceKey)) return std::optional<std::size_t>();
  }
  // Queued before the key is recorded: the other way round, an event whose queueing failed would
  // be taken for forwarded when it came again.
  auto queued = router_.route(key, body);
  if (!queued) return fail(queued.error());
  // Queued already: a failure here risks only a second delivery of an event that comes again.
  if (!event.OnceKey.empty())
    if (auto status = forwarded_.record(event.OnceKey); !status)
      logf("relay: remembering {} {}: {}", event.Event.Event, event.OnceKey, status.error().message());
  logf("relay: {} of {}#{} queued for {} listeners (delivery {})", event.Event.Event, event.Event.Repo,
       event.Event.Issue, *queued, event.Delivery.empty() ? "none" : event.Delivery);
  return std::optional(*queued);
}

}  // namespace korva::relay
