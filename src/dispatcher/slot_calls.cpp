// The dispatcher's calls to slot listeners: the identity check, the delivery, and the dispatch message.
#include "base/strings.h"
#include "core/event_token.h"
#include "dispatcher/dispatcher.h"

namespace korva::dispatcher {

Status Dispatcher::verifySlotIdentity(const SlotConfig& slot) const {
  auto response = client.send(HttpRequest{.method = "GET", .url = slot.URL + "/healthz"}, stopToken());
  if (!response) return fail(wrapf(response.error(), "healthz unreachable"));
  if (response->status != 200) return failf("healthz returned {}", response->status);
  // A listener that does not know its name (or answers something else) is taken at its word.
  identityAnswer answer;
  if (!json::decode(response->body, answer) || answer.Slot.empty() || answer.Slot == slot.Name) return {};
  return failf("identity mismatch: expected {}, got {}", goQuote(slot.Name), goQuote(answer.Slot));
}

Status Dispatcher::postToSlot(const SlotConfig& slot, std::string_view message) const {
  HttpRequest request{.method = "POST", .url = slot.URL + "/wakeup", .body = std::string(message)};
  request.headers.set("Content-Type", "application/json");
  addEventToken(request.headers, eventToken_);
  auto response = client.send(request, stopToken());
  if (!response) return fail(response.error());
  if (response->status >= 300)
    return failf("slot returned HTTP {}: {}", response->status, trimSpace(response->body));
  return {};
}

std::string Dispatcher::dispatchMsg(std::string_view intent, const std::string& slotName,
                                    const wakeupEvent& event) const {
  // Tokens travel only to listeners that demand the event token: without it anyone who reaches a
  // listener could send it work and read the tokens back from /pending or the WAKEUP log.
  const bool withTokens = !eventToken_.empty();
  DispatchTarget target{.slotName = slotName,
                        .dispatcherURL = selfURL,
                        .matrixBotToken = withTokens ? matrixBotToken : std::string()};
  // The slot table's keys and configurations never change, so reading them needs no lock.
  if (auto it = slots.find(slotName); it != slots.end()) {
    if (withTokens) target.slotToken = it->second.Config.Token;
    target.slotMatrixRoom = it->second.Config.MatrixRoomID;
  }
  return json::encode(dispatchMessage(intent, event, target));
}

}  // namespace korva::dispatcher
