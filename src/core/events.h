// The messages that carry work and notifications between the relay, the dispatcher, the slot listeners
// and the slot commands. Records (wakeupEvent, queuedWork) are written in field order; the messages the
// dispatcher and the slot commands build as key-to-value tables are nlohmann::json, written with their
// keys in ascending order. Send any of them with json::encode; answers of a streaming encoder with
// json::encodeLine.
//
// Readers (json::decode into the record) ignore unknown keys, match keys in any letter case, read null
// as an empty record and report a value of the wrong JSON type, which makes the whole message unreadable.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/log.h"

namespace korva {

// The event record. "event" holds one of the event types below.
struct wakeupEvent {
  std::string Event{};
  std::string Repo{};          // owner/name
  std::int64_t Issue = 0;      // issue or pull-request number
  std::string Title{};         // issue or pull-request title, or a one-line caption
  std::string User{};          // commenter's login, or the Matrix sender
  std::string Comment{};       // comment body, or Matrix message text
  std::string Branch{};        // branch of a CI run
  std::string Status{};        // CI run status, or how a pull request was closed
  std::string MatrixRoomID{};  // Matrix room the message came from
  bool MatrixSource = false;   // the event came from Matrix
  // "delivery": the sender's id for this delivery of the event, the same when it delivers the event
  // again, so that a receiver acts on it once; left out when empty.
  std::string Delivery{};

  bool operator==(const wakeupEvent&) const = default;
};

// Event types.
inline constexpr std::string_view kEventIssueComment = "issue_comment";
inline constexpr std::string_view kEventActionRun = "action_run";
inline constexpr std::string_view kEventPullRequestClosed = "pull_request_closed";
inline constexpr std::string_view kEventMatrixMessage = "matrix_message";
inline constexpr std::string_view kEventDispatch = "dispatch";
inline constexpr std::string_view kEventStop = "stop";
inline constexpr std::string_view kEventBroadcast = "broadcast";

// The type when it is one of the program's event types, else "other": a metric series named by it cannot
// be made up by a sender.
std::string_view eventTypeLabel(std::string_view type);

// The fields of the lines logged while the event is handled: its delivery id, repository and issue.
LogScope eventLogScope(const wakeupEvent& event);

nlohmann::ordered_json toJson(const wakeupEvent& event);
void readJson(json::Reader& reader, wakeupEvent& event);

// One waiting request in the dispatcher's queue.
struct queuedWork {
  wakeupEvent Evt{};
  std::string Intent{};  // the instruction taken from the comment or message

  bool operator==(const queuedWork&) const = default;
};

nlohmann::ordered_json toJson(const queuedWork& work);
void readJson(json::Reader& reader, queuedWork& work);

// What a dispatch message needs besides the intent and the event: the target slot's name, the
// dispatcher's own base address, the slot's token and reply room, and the dispatcher's Matrix bot token.
// Token, room and bot token may be empty.
struct DispatchTarget {
  std::string slotName{};
  std::string dispatcherURL{};
  std::string slotToken{};
  std::string slotMatrixRoom{};
  std::string matrixBotToken{};
};

// The work message for one slot. The event's comment is left out: the instruction travels as "intent".
// "slot_name" names the target, so the slot side knows it even when it cannot tell its own name; the
// event's delivery id goes along as "delivery", so the slot can tell a repeat.
nlohmann::json dispatchMessage(std::string_view intent, const wakeupEvent& event,
                               const DispatchTarget& target);

// {"event":"stop","issue":N,"repo":R}.
nlohmann::json stopMessage(std::string_view repo, std::int64_t issue);

// The bytes sent to every slot for a posted broadcast: `body` must be one JSON object; "event" =
// "broadcast" is added when it has no "event" key. Written with keys in ascending order at every level
// and every number as a double-precision value, as the object would come back from a Go map.
Result<std::string> broadcastMessage(std::string_view body);

// {"failed":F,"sent":S}.
nlohmann::json broadcastResult(std::int64_t sent, std::int64_t failed);

// A slot listener's answer at /healthz: "slot" then "status" ("ok").
struct identityAnswer {
  std::string Slot{};
  std::string Status{};

  bool operator==(const identityAnswer&) const = default;
};

nlohmann::ordered_json toJson(const identityAnswer& answer);
void readJson(json::Reader& reader, identityAnswer& answer);

// A slot reporting itself free (/slot/free).
struct slotFreeNotice {
  std::string Slot{};
  // The work the slot finished, when it says: a dispatcher ignores a notice naming work the slot is no
  // longer on. Written only when set (before "slot", keys in ascending order); readers that do not know
  // the keys ignore them.
  std::optional<std::int64_t> Issue{};
  std::string Repo{};

  bool operator==(const slotFreeNotice&) const = default;
};

nlohmann::ordered_json toJson(const slotFreeNotice& notice);
void readJson(json::Reader& reader, slotFreeNotice& notice);

// A slot reporting the pull request it opened (/slot/opened-pr); written "pr" before "slot".
struct slotOpenedPRNotice {
  std::int64_t PR = 0;
  std::string Slot{};

  bool operator==(const slotOpenedPRNotice&) const = default;
};

nlohmann::ordered_json toJson(const slotOpenedPRNotice& notice);
void readJson(json::Reader& reader, slotOpenedPRNotice& notice);

}  // namespace korva
