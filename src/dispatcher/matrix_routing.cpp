// Matrix routing: room messages become work either for any slot (through the issue-routing core) or only
// for the slot bound to the message's room. Nothing is ever commented; replies go back through Matrix.
#include <cctype>

#include "base/log.h"
#include "base/strings.h"
#include "dispatcher/dispatcher.h"
#include "dispatcher/metrics.h"

namespace korva::dispatcher {
namespace {

constexpr std::string_view kMatrixCommandPrefix = "!claude";

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  return true;
}

std::string intentOrPlaceholder(std::string_view text) {
  text = trimSpace(text);
  return text.empty() ? std::string(kPlaceholderIntent) : std::string(text);
}

}  // namespace

void Dispatcher::onMatrixMessage(const std::string& roomID, const std::string& sender,
                                 const std::string& body) {
  std::string_view text = trimSpace(body);
  if (!startsWithIgnoringCase(text, kMatrixCommandPrefix)) return;
  handleMatrixMessage(wakeupEvent{.Event = std::string(kEventMatrixMessage),
                                  .Title = "Matrix message from " + sender,
                                  .User = sender,
                                  .Comment = intentOrPlaceholder(text.substr(kMatrixCommandPrefix.size())),
                                  .MatrixRoomID = roomID,
                                  .MatrixSource = true});
}

bool Dispatcher::handleMatrixMessage(const wakeupEvent& event) {
  const std::string intent = intentOrPlaceholder(event.Comment);
  logf("dispatcher: matrix_message room={} user={} intent={}", event.MatrixRoomID, event.User,
       goQuote(intent));
  return roomBoundMatrix ? dispatchMatrixBound(intent, event) : dispatchIssue(intent, event);
}

bool Dispatcher::dispatchMatrixBound(const std::string& intent, const wakeupEvent& event) {
  const std::string& room = event.MatrixRoomID;
  std::unique_lock lock(mu);
  slotState* bound = nullptr;
  for (auto& [name, slot] : slots)
    if (!slot.Config.MatrixRoomID.empty() && slot.Config.MatrixRoomID == room) {
      bound = &slot;
      break;
    }
  if (!bound) {
    lock.unlock();
    logf("dispatcher: matrix_message room={} bound to no slot — dropped (room-bound routing)", room);
    countEvent(event, kOutcomeDropped);
    return true;
  }
  const std::string name = bound->Config.Name;
  const std::string message = dispatchMsg(intent, name, event);
  // A slot a queue drain is delivering to is neither free nor busy until the delivery ends: passed on
  // as a follow-up, the message would be unrecorded work on a free slot if that delivery failed.
  drainSettled.wait(lock, [&] { return stopping() || !reservedByDrain(name); });
  if (stopping()) return false;
  if (bound->Status == kStatusBusy) {
    Status delivered = postToSlot(bound->Config, message);
    lock.unlock();
    if (delivered) {
      logf("dispatcher: delivered matrix follow-up room={} to busy slot={}", room, name);
      countRoutingDecision(kReasonSticky);
    } else {
      logf("dispatcher: matrix follow-up to busy slot {} failed: {}", name, delivered.error().message());
    }
    countEvent(event, delivered ? kOutcomeRouted : kOutcomeDropped);
    return true;
  }
  if (auto status = verifySlotIdentity(bound->Config); !status) {
    lock.unlock();
    logf("dispatcher: matrix dispatch: slot {} identity check failed: {}", name, status.error().message());
    countEvent(event, kOutcomeDropped);
    return true;
  }
  if (auto status = postToSlot(bound->Config, message); !status) {
    lock.unlock();
    logf("dispatcher: matrix dispatch: slot {} unreachable: {}", name, status.error().message());
    countEvent(event, kOutcomeDropped);
    return true;
  }
  assign(*bound, event);
  bound->AssignedIssue = 0;  // room work belongs to no issue, whatever the event carries
  bound->AssignedRepo.clear();
  publishView();
  lock.unlock();
  save();
  if (stateLost()) return false;
  logf("dispatcher: matrix dispatch room={} assigned to slot={}", room, name);
  countRoutingDecision(kReasonBoundSlot);
  countEvent(event, kOutcomeRouted);
  return true;
}

}  // namespace korva::dispatcher
