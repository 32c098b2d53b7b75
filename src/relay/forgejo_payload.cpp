/*
 * Translates a webhook body into the record the listeners get. translateWebhook() chooses a
 * translator by event type; the translator decodes the body with readPayload() into the structs
 * below, whose readJson() overloads name the JSON keys, and copies what the record needs. The
 * outcome has three forms: an error for a bad body, nullopt for an event not taken, or a
 * relayEvent. Comments and closed pull requests can get a OnceKey, by which repeats are
 * recognised; CI runs get none.
 */
#include "relay/forgejo_payload.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/time.h"

namespace korva::relay {
namespace {

// The members of Forgejo's payload types the records need; everything else is ignored.
struct payloadUser {
  std::string Login;
};
void readJson(json::Reader& reader, payloadUser& out) { reader.field("login", out.Login); }

struct payloadRepository {
  std::string FullName;
};
void readJson(json::Reader& reader, payloadRepository& out) { reader.field("full_name", out.FullName); }

struct payloadIssue {
  std::int64_t Number = 0;
  std::string Title;
};
void readJson(json::Reader& reader, payloadIssue& out) {
  reader.field("number", out.Number).field("title", out.Title);
}

struct payloadComment {
  // Zero counts as "no id": commentEvent() then leaves the OnceKey empty, and the comment is
  // forwarded each time it comes.
  std::int64_t ID = 0;
  std::string Body;
  payloadUser User;
};
void readJson(json::Reader& reader, payloadComment& out) {
  reader.field("id", out.ID).field("body", out.Body).field("user", out.User);
}

struct issueCommentPayload {
  std::string Action;
  payloadIssue Issue;
  payloadComment Comment;
  payloadRepository Repository;
  // Used as the author only when the comment's own user has no login.
  payloadUser Sender;
};
void readJson(json::Reader& reader, issueCommentPayload& out) {
  reader.field("action", out.Action)
      .field("issue", out.Issue)
      .field("comment", out.Comment)
      .field("repository", out.Repository)
      .field("sender", out.Sender);
}

struct payloadPullRequest {
  std::string Title;
  bool Merged = false;
  // Kept as the text received; momentInUtc() normalises it when the key is built.
  std::string ClosedAt;
};
void readJson(json::Reader& reader, payloadPullRequest& out) {
  reader.field("title", out.Title).field("merged", out.Merged).field("closed_at", out.ClosedAt);
}

struct pullRequestPayload {
  std::string Action;
  // Read from the top level of the payload, not from inside "pull_request".
  std::int64_t Number = 0;
  payloadPullRequest PullRequest;
  payloadRepository Repository;
};
void readJson(json::Reader& reader, pullRequestPayload& out) {
  reader.field("action", out.Action)
      .field("number", out.Number)
      .field("pull_request", out.PullRequest)
      .field("repository", out.Repository);
}

struct payloadActionRun {
  std::string Title;
  // Unlike in the other payloads, the repository is nested inside the run here.
  payloadRepository Repository;
  std::string WorkflowID;
  std::string PrettyRef;
  std::string Status;
  std::string HTMLURL;
};
void readJson(json::Reader& reader, payloadActionRun& out) {
  reader.field("title", out.Title)
      .field("repository", out.Repository)
      .field("workflow_id", out.WorkflowID)
      .field("prettyref", out.PrettyRef)
      .field("status", out.Status)
      .field("html_url", out.HTMLURL);
}

struct actionPayload {
  std::string Action;
  payloadActionRun Run;
};
void readJson(json::Reader& reader, actionPayload& out) {
  reader.field("action", out.Action).field("run", out.Run);
}

// The caller names the payload type. The three ways to fail share one prefix, and the object check
// comes before decoding so that valid JSON of another kind, such as an array, gets a message of
// its own.
template <class Payload>
Result<Payload> readPayload(std::string_view body) {
  auto value = json::parse(body);
  if (!value) return fail(wrapf(value.error(), "reading webhook payload"));
  if (!value->is_object()) return failf("reading webhook payload: not a JSON object");
  Payload payload;
  if (auto status = json::decodeValue(*value, payload); !status)
    return fail(wrapf(status.error(), "reading webhook payload"));
  return payload;
}

Result<std::optional<relayEvent>> commentEvent(std::string_view body, std::string_view delivery) {
  auto payload = readPayload<issueCommentPayload>(body);
  if (!payload) return fail(payload.error());
  // An empty optional inside a successful Result: the event is ignored, not refused. The body has
  // been decoded by now, so a malformed one is an error whatever its action.
  if (payload->Action != "created") return std::optional<relayEvent>();
  relayEvent out;
  out.Event = {
      .Event = std::string(kEventIssueComment),
      .Repo = payload->Repository.FullName,
      .Issue = payload->Issue.Number,
      .Title = payload->Issue.Title,
      .User = payload->Comment.User.Login.empty() ? payload->Sender.Login : payload->Comment.User.Login,
      .Comment = payload->Comment.Body};
  out.Delivery = delivery;
  // Comment id 4711 gives the key "4711". It cannot clash with a pull request's key, which starts
  // with "pr:", though both kinds go into the same ledger.
  if (payload->Comment.ID != 0) out.OnceKey = std::to_string(payload->Comment.ID);
  return std::optional(std::move(out));
}

Result<std::optional<relayEvent>> pullRequestEvent(std::string_view body, std::string_view delivery) {
  auto payload = readPayload<pullRequestPayload>(body);
  if (!payload) return fail(payload.error());
  // Merged pull requests pass here as well; the Merged flag later decides between the statuses
  // "merged" and "closed".
  if (payload->Action != "closed") return std::optional<relayEvent>();
  return std::optional(pullRequestClosedEvent({.Repo = payload->Repository.FullName,
                                               .Number = payload->Number,
                                               .Title = payload->PullRequest.Title,
                                               .Merged = payload->PullRequest.Merged,
                                               .ClosedAt = payload->PullRequest.ClosedAt},
                                              std::string(delivery)));
}

// Sets no OnceKey, so a run's event is forwarded each time it comes, and leaves Issue unset. The
// failure, recover and success events all pass through here; Status carries the run's own word for
// its result.
Result<std::optional<relayEvent>> actionRunEvent(std::string_view body, std::string_view delivery) {
  auto payload = readPayload<actionPayload>(body);
  if (!payload) return fail(payload.error());
  const payloadActionRun& run = payload->Run;
  relayEvent out;
  out.Event = {.Event = std::string(kEventActionRun),
               .Repo = run.Repository.FullName,
               .Title = run.Title,
               .Branch = run.PrettyRef,
               .Status = run.Status};
  out.RunURL = run.HTMLURL;
  out.Workflow = run.WorkflowID;
  out.Delivery = delivery;
  return std::optional(std::move(out));
}

// Forgejo writes times in its own zone; the key holds the moment in UTC, however it was written.
std::string momentInUtc(const std::string& text) {
  auto moment = parseRFC3339(text);
  // Text that does not parse goes into the key unchanged: repeats are still recognised as long as
  // they spell it the same way.
  if (!moment) return text;
  // Only the way the moment is written changes, not the moment: 12:00:00+02:00 and 10:00:00Z on
  // the same day both come out as 10:00:00 in UTC. Without this, one closing written in two zones
  // would get two keys and be forwarded twice.
  moment->offsetSeconds = 0;
  return formatRFC3339Nano(*moment);
}

}  // namespace

relayEvent pullRequestClosedEvent(const closedPullRequest& pull, std::string delivery) {
  relayEvent out;
  out.Event = {.Event = std::string(kEventPullRequestClosed),
               .Repo = pull.Repo,
               .Issue = pull.Number,
               .Title = pull.Title,
               .Status = pull.Merged ? "merged" : "closed"};
  out.Delivery = std::move(delivery);
  // For number 12 in "team/app" the key starts "pr:team/app#12:" and ends with the moment of
  // closing. A pull request reopened and closed again has a new moment, hence a new key, and is
  // forwarded again. Without a moment the key stays empty and repeats are not recognised.
  if (!pull.ClosedAt.empty())
    out.OnceKey = fmt::format("pr:{}#{}:{}", pull.Repo, pull.Number, momentInUtc(pull.ClosedAt));
  return out;
}

// Empty members are left out instead of being written as empty strings, and OnceKey is not written
// at all. The ordered type keeps the relay's own keys after the record's fields.
nlohmann::ordered_json toJson(const relayEvent& event) {
  nlohmann::ordered_json out = korva::toJson(event.Event);
  if (!event.RunURL.empty()) out["run_url"] = event.RunURL;
  if (!event.Workflow.empty()) out["workflow"] = event.Workflow;
  if (!event.Delivery.empty()) out["delivery"] = event.Delivery;
  return out;
}

Result<std::optional<relayEvent>> translateWebhook(std::string_view eventType, std::string_view body,
                                                   std::string_view delivery) {
  // Comments on pull requests come as "pull_request_comment" with the issue-comment payload.
  if (eventType == "issue_comment" || eventType == "pull_request_comment")
    return commentEvent(body, delivery);
  if (eventType == "pull_request") return pullRequestEvent(body, delivery);
  if (eventType == "action_run_failure" || eventType == "action_run_recover" ||
      eventType == "action_run_success")
    return actionRunEvent(body, delivery);
  // Reached without parsing the body, so a malformed body of an unknown event type is ignored, not
  // reported.
  return std::optional<relayEvent>();
}

}  // namespace korva::relay
