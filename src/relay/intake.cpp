#include "relay/intake.h"

#include "base/json.h"
#include "base/log.h"

namespace korva::relay {

Result<std::optional<std::size_t>> Intake::take(const relayEvent& event) {
  const eventKey key{event.Event.Repo, event.Event.Issue, event.Event.Branch};
  const std::string body = json::encode(toJson(event));
  if (event.OnceKey.empty()) {
    auto queued = router_.route(key, body);
    if (!queued) return fail(queued.error());
    return std::optional(*queued);
  }
  std::lock_guard lock(mu_);
  if (forwarded_.seen(event.OnceKey)) return std::optional<std::size_t>();
  auto queued = router_.route(key, body);
  if (!queued) return fail(queued.error());
  // Queued already: a failure here risks only a second delivery of an event that comes again.
  if (auto status = forwarded_.record(event.OnceKey); !status)
    logf("relay: remembering {} {}: {}", event.Event.Event, event.OnceKey, status.error().message());
  return std::optional(*queued);
}

}  // namespace korva::relay
