/*
 * Answers the relay's HTTP requests. A handler checks the method first, then the signature or
 * event token where its route asks for one, and only then decodes the body. Webhooks go through
 * translateWebhook() and Intake::take(), records through Intake::takeRecord(), and registrations
 * straight to the router; the Result that comes back decides the status code. The counters are
 * separate atomics read without a lock, so the numbers in one /stats answer may belong to slightly
 * different moments.
 */
#include "relay/http_api.h"

#include "base/json.h"
#include "base/log.h"
#include "core/event_token.h"
#include "relay/forgejo_payload.h"
#include "relay/intake.h"
#include "relay/metrics.h"
#include "relay/webhook_signature.h"

namespace korva::relay {
namespace {

// Forgejo's payloads carry whole repository and user objects besides the comment text.
constexpr std::size_t kWebhookBodyLimit = 4 << 20;
constexpr std::size_t kEventBodyLimit = 1 << 20;
// 64 << 10 is 65,536, against 1,048,576 for an event record and 4,194,304 for a webhook.
constexpr std::size_t kRegisterBodyLimit = 64 << 10;

// On a mismatch the 405 answer is already written, so the caller has only to return.
bool methodIs(const ServerRequest& request, ServerResponse& response, std::string_view method) {
  if (request.method == method) return true;
  textError(response, 405, "method not allowed");
  return false;
}

// The Gitea name is consulted only when the Forgejo header is absent; when both are sent,
// Forgejo's wins.
std::string firstHeader(const HttpHeaders& headers, std::string_view forgejo, std::string_view gitea) {
  if (auto value = headers.find(forgejo)) return *value;
  return headers.get(gitea);
}

// Leaves the status alone, so the response keeps the one it came with.
void answerJson(ServerResponse& response, const nlohmann::json& value) {
  response.headers.set("Content-Type", "application/json");
  response.body = json::encodeLine(value);
}

}  // namespace

// The handlers capture this, so the RelayApi has to outlive the server's use of them.
void RelayApi::registerRoutes(HttpServer& server) {
  server.handle(
      "/forgejo", [this](const ServerRequest& q, ServerResponse& r) { HandleForgejo(q, r); },
      kWebhookBodyLimit);
  server.handle(
      "/event", [this](const ServerRequest& q, ServerResponse& r) { HandleEvent(q, r); }, kEventBodyLimit);
  server.handle(
      "/register", [this](const ServerRequest& q, ServerResponse& r) { HandleRegister(q, r); },
      kRegisterBodyLimit);
  server.handle(
      "/registrations", [this](const ServerRequest& q, ServerResponse& r) { HandleRegistrations(q, r); }, 0);
  server.handle(
      "/stats", [this](const ServerRequest& q, ServerResponse& r) { HandleStats(q, r); }, 0);
}

void RelayApi::HandleForgejo(const ServerRequest& request, ServerResponse& response) {
  if (!methodIs(request, response, "POST")) return;
  // Nothing of an unsigned body is looked at.
  if (!settings_.webhookSecret.empty() &&
      !hasValidSignature(request.headers, request.body, settings_.webhookSecret)) {
    ++rejected_;
    countEvent(kSourceWebhook, "", "bad_signature");
    logf("relay: rejected a webhook from {}: missing or wrong signature", request.remoteAddress);
    return textError(response, 401, "missing or wrong signature");
  }
  // Counted after the signature check and before translation: ignored, repeated and invalid
  // webhooks are included, rejected ones are not.
  ++webhooks_;
  const std::string eventType = firstHeader(request.headers, "X-Forgejo-Event-Type", "X-Gitea-Event-Type");
  const std::string delivery = firstHeader(request.headers, "X-Forgejo-Delivery", "X-Gitea-Delivery");
  auto event = translateWebhook(eventType, request.body, delivery);
  if (!event) {
    countEvent(kSourceWebhook, "", "invalid");
    return textError(response, 400, event.error().message());
  }
  // The outer Result holds a value here, and the inner optional is empty. An event nobody takes is
  // answered as a success, so the sender does not see a failed delivery.
  if (!*event) {
    ++ignored_;
    countEvent(kSourceWebhook, "", "ignored");
    return answerJson(response, {{"queued", 0}});
  }
  auto queued = intake_.take(**event);
  // !*queued tests the optional, not the number in it. An event no registration wants holds 0 and
  // is counted as "queued"; only an empty optional, meaning the key was seen before, is a
  // "duplicate".
  countEvent(kSourceWebhook, (*event)->Event.Event, !queued ? "failed" : !*queued ? "duplicate" : "queued");
  if (queued && !*queued) {
    ++repeated_;
    logf("relay: {} {} came again (delivery {}): forwarded before, not again", (*event)->Event.Event,
         (*event)->OnceKey, delivery);
    return answerJson(response, {{"queued", 0}});
  }
  // The repeat has returned above, so a successful result surely holds a number, and the double
  // dereference is valid.
  answerQueued(queued ? Result<std::size_t>(**queued) : fail(queued.error()), response);
}

void RelayApi::HandleEvent(const ServerRequest& request, ServerResponse& response) {
  if (!methodIs(request, response, "POST")) return;
  if (!allowEventSender(request, response, settings_.eventToken)) return;
  auto value = json::parse(request.body);
  eventKey key;
  // The decoded key serves only to choose the registrations; the body itself is passed on as the
  // sender wrote it, including fields the key does not know.
  if (!value || !value->is_object() || !json::decodeValue(*value, key)) {
    countEvent(kSourceRecord, "", "invalid");
    return textError(response, 400, "invalid JSON");
  }
  auto queued = intake_.takeRecord(key, request.body);
  // The record's own type is the sender's text; the series are kept few.
  countEvent(kSourceRecord, "", queued ? "queued" : "failed");
  answerQueued(queued, response);
}

void RelayApi::answerQueued(const Result<std::size_t>& queued, ServerResponse& response) {
  // The cause goes to the log, while the sender gets only a general text.
  if (!queued) {
    logf("relay: storing an event: {}", queued.error().message());
    return textError(response, 500, "storing the event failed");
  }
  // Counts events, not deliveries: an event queued for three registrations adds 1, and one queued
  // for none adds nothing.
  if (*queued > 0) ++forwarded_;
  answerJson(response, {{"queued", *queued}});
}

void RelayApi::HandleRegister(const ServerRequest& request, ServerResponse& response) {
  // Two methods are allowed here, so methodIs(), which takes one, does not fit.
  if (request.method != "POST" && request.method != "DELETE")
    return textError(response, 405, "method not allowed");
  if (!allowEventSender(request, response, settings_.eventToken)) return;
  agentRegistration registration;
  if (!json::decode(request.body, registration) || registration.Repo.empty() || registration.URL.empty())
    return textError(response, 400, "repo and url are required");
  // For the log lines only; the registration passed to the router keeps its full URL.
  const std::string shownURL = redactEventToken(registration.URL, settings_.eventToken);
  if (request.method == "POST") {
    auto added = router_.add(registration);
    if (!added) {
      logf("relay: saving a registration: {}", added.error().message());
      return textError(response, 500, "saving the registration failed");
    }
    // A registration that was already there is not logged but gets 201 too, so a listener may
    // register again without having to handle an error.
    if (*added) logf("relay: registered {} for {}", shownURL, registration.Repo);
    response.status = 201;
    return;
  }
  auto removed = router_.remove(registration);
  if (!removed) {
    logf("relay: removing a registration: {}", removed.error().message());
    return textError(response, 500, "removing the registration failed");
  }
  if (!*removed) return textError(response, 404, "no such registration");
  logf("relay: deregistered {} for {}", shownURL, registration.Repo);
  response.status = 204;
}

void RelayApi::HandleRegistrations(const ServerRequest& request, ServerResponse& response) {
  if (!methodIs(request, response, "GET")) return;
  // Listener URLs may carry the event token; the list is shown to anyone who asks.
  auto registrations = router_.registrations();
  // registrations() returns a copy, so masking the URLs here does not touch the ones the outbox
  // delivers to.
  for (agentRegistration& registration : registrations)
    registration.URL = redactEventToken(registration.URL, settings_.eventToken);
  response.headers.set("Content-Type", "application/json");
  response.body = json::encodeLine(json::toValue(registrations));
}

void RelayApi::HandleStats(const ServerRequest& request, ServerResponse& response) {
  if (!methodIs(request, response, "GET")) return;
  answerJson(response, {{"delivered", router_.delivered()},
                        {"dropped", router_.dropped()},
                        {"forwarded", forwarded_.load()},
                        {"ignored", ignored_.load()},
                        {"rejected", rejected_.load()},
                        {"repeated", repeated_.load()},
                        {"webhooks", webhooks_.load()}});
}

}  // namespace korva::relay
