/*
 * Records the dispatcher's counts and durations in the process-wide metrics registry. Counters and
 * histograms move when callers report something, while the gauges are refilled by a hook just
 * before a scrape, from the slots and queue length the source shows.
 */
#include "dispatcher/metrics.h"

#include "dispatcher/dispatcher.h"
#include "dispatcher/http_api.h"
#include "dispatcher/work_queue.h"

namespace korva::dispatcher {

// The source label follows MatrixSource, so a Matrix message still counts as matrix when
// dispatchIssue routes it.
void countEvent(const wakeupEvent& event, std::string_view outcome) {
  processMetrics()
      .counter("korva_dispatcher_events_received_total", "Events the dispatcher received, by outcome",
               {{"source", event.MatrixSource ? "matrix" : "forgejo"},
                {"type", std::string(eventTypeLabel(event.Event))},
                {"outcome", std::string(outcome)}})
      .increment();
}

// Draining the queue does not call this: a request counted as queued is not counted again when a
// slot takes it.
void countRoutingDecision(std::string_view reason) {
  processMetrics()
      .counter("korva_dispatcher_routing_decisions_total", "Where requests for slots went, by reason",
               {{"reason", std::string(reason)}})
      .increment();
}

// dispatchIssue measures from before it takes the lock until after the save; a drain measures from
// the queue's time for its head.
void observePickUp(std::chrono::steady_clock::duration waited) {
  processMetrics()
      .histogram("korva_dispatcher_pickup_seconds",
                 "Time from the dispatcher taking an event to a slot taking its work, queue included",
                 kWaitBuckets)
      .observe(waited);
}

void observeStateSave(std::chrono::steady_clock::duration took) {
  processMetrics()
      .histogram("korva_dispatcher_state_save_seconds", "Time to write the state file durably",
                 kOperationBuckets)
      .observe(took);
}

Metrics::ScrapeHook exportDispatcherGauges(const DispatcherSource& source) {
  Metrics& metrics = processMetrics();
  const auto depth = metrics.gauge("korva_dispatcher_queue_depth", "Requests waiting for a free slot");
  metrics.gauge("korva_dispatcher_queue_capacity", "Requests the queue holds at most")
      .set(static_cast<double>(WorkQueue::kLimit));
  constexpr std::string_view kSlotsHelp = "Configured slots, by state";
  const auto free =
      metrics.gauge("korva_dispatcher_slots", kSlotsHelp, {{"state", std::string(kStatusFree)}});
  const auto busy =
      metrics.gauge("korva_dispatcher_slots", kSlotsHelp, {{"state", std::string(kStatusBusy)}});
  const auto acting =
      metrics.gauge("korva_dispatcher_acting", "1 while this dispatcher acts (one of several does over etcd)");
  // The gauge handles are copied into the hook, but the source is held by reference.
  return metrics.beforeScrape([&source, depth, free, busy, acting] {
    // Set before the slots are read, so it stays current even when that read fails.
    acting.set(source.acting() ? 1 : 0);
    std::size_t queueLength = 0;
    auto slots = shownSlots(source, &queueLength);
    if (!slots) return;  // the stored state is out of reach: the last values stand
    std::size_t busySlots = 0;
    // Whatever is not busy counts as free below: 5 slots with 2 busy give 3 free.
    for (const auto& [name, slot] : *slots) busySlots += slot.Status == kStatusBusy ? 1 : 0;
    depth.set(static_cast<double>(queueLength));
    busy.set(static_cast<double>(busySlots));
    free.set(static_cast<double>(slots->size() - busySlots));
  });
}

void countTakeover() {
  processMetrics()
      .counter("korva_dispatcher_takeovers_total", "Times this dispatcher began to act over the shared state")
      .increment();
}

}  // namespace korva::dispatcher
