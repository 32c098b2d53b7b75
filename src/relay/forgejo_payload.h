// Forgejo's webhook payloads turned into the event records the listeners read. The payload shapes are
// Forgejo's own (IssueCommentPayload, PullRequestPayload, ActionPayload); the kind of event comes from
// the "X-Forgejo-Event-Type" header ("X-Forgejo-Event" names only the family).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/events.h"

namespace korva::relay {

// An event record as the relay forwards it: the record fields, then the keys only the relay fills.
struct relayEvent {
  wakeupEvent Event{};
  std::string RunURL{};        // "run_url": web address of a CI run
  std::string Workflow{};      // "workflow": workflow file of a CI run
  std::string Delivery{};      // "delivery": Forgejo's delivery id, so receivers can act on it once
  // Not forwarded: the key that recognises the event when it comes again (by webhook, by "Replay" or by
  // catch-up); empty for an event forwarded each time it comes.
  std::string OnceKey{};
};
nlohmann::ordered_json toJson(const relayEvent& event);

// A pull request as closed, whether a webhook told of it or catch-up found it in Forgejo's list.
struct closedPullRequest {
  std::string Repo;
  std::int64_t Number = 0;
  std::string Title;
  bool Merged = false;
  std::string ClosedAt;  // Forgejo's "closed_at", RFC 3339
};
// The "pull_request_closed" record, keyed "pr:<repo>#<number>:<closed_at in UTC>" when the moment of
// closing is known, so that the same closing is forwarded once however it reaches the relay.
relayEvent pullRequestClosedEvent(const closedPullRequest& pull, std::string delivery);

// The record for a webhook of `eventType` with `body`, or nullopt for an event the listeners do not take
// (other event types, comments edited or deleted, pull requests other than closed). A body that is not
// the JSON object of its event type is an error.
Result<std::optional<relayEvent>> translateWebhook(std::string_view eventType, std::string_view body,
                                                   std::string_view delivery);

}  // namespace korva::relay
