/*
 * Reports the relay's activity to the process-wide metrics registry. Each counting function looks
 * its counter up by name and labels on every call and adds one, so callers keep no metric objects.
 * The gauges work the other way round: a hook asks the router for its current numbers just before
 * a scrape.
 */
#include "relay/metrics.h"

#include "core/events.h"
#include "relay/event_router.h"

namespace korva::relay {

// The type passes through eventTypeLabel on its way to the label, while countReconciled uses its
// type as given.
void countEvent(std::string_view source, std::string_view type, std::string_view outcome) {
  processMetrics()
      .counter("korva_relay_events_received_total", "Events the relay was sent, by outcome",
               {{"source", std::string(source)},
                {"type", std::string(eventTypeLabel(type))},
                {"outcome", std::string(outcome)}})
      .increment();
}

void countDelivered() {
  processMetrics()
      .counter("korva_relay_outbox_delivered_total", "Events delivered to a registered listener")
      .increment();
}

void countRetry() {
  processMetrics()
      .counter("korva_relay_outbox_retries_total", "Deliveries that failed and will be tried again")
      .increment();
}

void countDropped(std::string_view reason) {
  processMetrics()
      .counter("korva_relay_outbox_dropped_total", "Events dropped undelivered from the outbox, by reason",
               {{"reason", std::string(reason)}})
      .increment();
}

void countReconciled(std::string_view type) {
  processMetrics()
      .counter("korva_relay_reconciled_events_total",
               "Events catch-up found in Forgejo's API that no webhook had brought",
               {{"type", std::string(type)}})
      .increment();
}

// The hook holds the router by reference, so the router must outlive it; runRelay declares the
// hook after the router, which destroys the hook first.
Metrics::ScrapeHook exportRouterGauges(const EventRouter& router) {
  Metrics& metrics = processMetrics();
  const auto depth = metrics.gauge("korva_relay_outbox_depth", "Events waiting for their listeners");
  const auto registrations = metrics.gauge("korva_relay_registrations", "Listeners registered");
  return metrics.beforeScrape([&router, depth, registrations] {
    depth.set(static_cast<double>(router.waiting()));
    registrations.set(static_cast<double>(router.registrations().size()));
  });
}

}  // namespace korva::relay
