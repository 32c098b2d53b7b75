// The dispatcher's series in the process's metrics registry: events by source, type and outcome, routing
// decisions by reason, time from an event to its pick-up by a slot, state-save durations, and at each
// scrape the queue and the slots by state.
#pragma once

#include <chrono>
#include <string_view>

#include "core/events.h"
#include "core/metrics.h"

namespace korva::dispatcher {

class DispatcherSource;

// Outcomes of an event the dispatcher received.
inline constexpr std::string_view kOutcomeRouted = "routed";
inline constexpr std::string_view kOutcomeQueued = "queued";
inline constexpr std::string_view kOutcomeRefused = "refused";  // the queue is full
inline constexpr std::string_view kOutcomeStopped = "stopped";  // /claude stop, a closed pull request
inline constexpr std::string_view kOutcomeDuplicate = "duplicate";
inline constexpr std::string_view kOutcomeIgnored = "ignored";
inline constexpr std::string_view kOutcomeDropped = "dropped";  // no slot could take Matrix room work

void countEvent(const wakeupEvent& event, std::string_view outcome);

// Reasons of a routing decision.
inline constexpr std::string_view kReasonSticky = "sticky";
inline constexpr std::string_view kReasonPullRequestOwner = "pr_owner";
inline constexpr std::string_view kReasonFreeSlot = "free_slot";
inline constexpr std::string_view kReasonBoundSlot = "bound_slot";
inline constexpr std::string_view kReasonQueued = "queued";
inline constexpr std::string_view kReasonQueueFull = "queue_full";

void countRoutingDecision(std::string_view reason);
// From the moment the dispatcher took the event to the moment a slot took the work.
void observePickUp(std::chrono::steady_clock::duration waited);
void observeStateSave(std::chrono::steady_clock::duration took);

// The queue depth and capacity, the slots by state and whether this dispatcher acts, read at each scrape
// from the acting dispatcher's published view (or the stored state on one that does not act), while the
// returned hook lives (the source must outlive it).
[[nodiscard]] Metrics::ScrapeHook exportDispatcherGauges(const DispatcherSource& source);
// This dispatcher began to act over the shared state (a leader change).
void countTakeover();

}  // namespace korva::dispatcher
