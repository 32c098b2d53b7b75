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
  std::int64_t CommentID = 0;  // not forwarded: the comment's id, so a replayed comment is recognised
};
nlohmann::ordered_json toJson(const relayEvent& event);

// The record for a webhook of `eventType` with `body`, or nullopt for an event the listeners do not take
// (other event types, comments edited or deleted, pull requests other than closed). A body that is not
// the JSON object of its event type is an error.
Result<std::optional<relayEvent>> translateWebhook(std::string_view eventType, std::string_view body,
                                                   std::string_view delivery);

}  // namespace korva::relay
