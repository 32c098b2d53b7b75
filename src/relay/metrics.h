// The relay's series in the process's metrics registry: events taken by source, type and outcome, the
// outbox (delivered, retried, dropped, and at each scrape the events waiting), registrations, and the
// events catch-up found that their webhooks never brought.
#pragma once

#include <string_view>

#include "core/metrics.h"

namespace korva::relay {

class EventRouter;

inline constexpr std::string_view kSourceWebhook = "webhook";
inline constexpr std::string_view kSourceRecord = "event";  // a record posted to /event

void countEvent(std::string_view source, std::string_view type, std::string_view outcome);
void countDelivered();
void countRetry();
// reason: "limit" (too many waiting) or "age" (waited too long).
void countDropped(std::string_view reason);
// An event catch-up forwarded because its webhook never came.
void countReconciled(std::string_view type);

// The events waiting and the registrations, read from the router at each scrape while the hook lives.
[[nodiscard]] Metrics::ScrapeHook exportRouterGauges(const EventRouter& router);

}  // namespace korva::relay
