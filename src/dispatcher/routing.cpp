// Issue routing: /claude commands on Forgejo issues and pull requests go to the slot already working on the
// issue, else to the slot that opened the pull request, else to a free slot that proves its identity,
// else into the queue; every outcome is acknowledged on the issue.
#include "dispatcher/routing.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <optional>

#include "base/log.h"
#include "base/strings.h"
#include "dispatcher/dispatcher.h"
#include "dispatcher/metrics.h"

namespace korva::dispatcher {
namespace {

constexpr std::string_view kCommandWord = "/claude";

bool isBotUser(const std::string& login) { return login == "forgejo-actions"; }

std::string lowerAscii(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

std::string pickUpComment(const std::string& slot, const std::string& intent) {
  return fmt::format("Picked up by **{}** — I'll get started on: {}", slot, intent);
}

std::string followUpComment(const std::string& slot, const std::string& intent) {
  return fmt::format("**{}** received your follow-up: {}", slot, intent);
}

}  // namespace

ClaudeCommand parseClaudeCommand(std::string_view comment) {
  const std::size_t at = lowerAscii(comment).find(kCommandWord);
  if (at == std::string::npos) return {};
  std::string_view rest = trimSpace(comment.substr(at + kCommandWord.size()));
  rest = trimSpace(rest.substr(0, rest.find('\n')));
  const std::string lower = lowerAscii(rest);
  if (lower == "stop" || lower == "cancel") return {.stop = true, .found = true};
  return {.intent = std::string(rest), .found = true};
}

bool Dispatcher::handleIssueComment(const wakeupEvent& event) {
  if (isBotUser(event.User)) {
    logf("dispatcher: ignoring issue_comment from bot user {}", goQuote(event.User));
    countEvent(event, kOutcomeIgnored);
    return true;
  }
  ClaudeCommand command = parseClaudeCommand(event.Comment);
  if (!command.found) {
    countEvent(event, kOutcomeIgnored);
    return true;
  }
  if (command.stop) {
    AckQueue::Ticket ack;
    if (!stopWork(event.Repo, event.Issue, &ack)) return false;
    countEvent(event, kOutcomeStopped);
    postComment(std::move(ack), commenter, event, "Stopping work on this issue.",
                "dispatcher: post stop-ack comment failed: {}");
    return true;
  }
  return dispatchIssue(command.intent.empty() ? std::string(kPlaceholderIntent) : command.intent, event);
}

bool Dispatcher::dispatchIssue(const std::string& intent, const wakeupEvent& event) {
  enum class Route { none, sticky, prOwner, freeSlot };
  const auto taken = std::chrono::steady_clock::now();
  Route route = Route::none;
  std::string target;
  std::optional<WorkQueue::Outcome> queued;
  std::size_t queueLength = 0;
  AckQueue::Ticket ack;
  bool undoneAhead = false;  // a slot stored ahead with the work did not take it: stored free again
  {
    std::unique_lock lock(mu);
    // While a queue drain hands this issue to a slot, the issue is neither queued nor busy anywhere;
    // routing it meanwhile would give it a second slot (or a second queue element).
    waitForDrainOf(lock, event.Repo, event.Issue);
    // Once stopping, nothing more is decided: the sender gets 503 and delivers the event again later.
    if (stopping()) return false;
    const auto tryQueue = [&] {
      queued = queue.enqueueOrUpdate(event, intent);
      queueLength = queue.size();
    };
    if (slotState* sticky = findBusySlot(event.Repo, event.Issue)) {
      const std::string& name = sticky->Config.Name;
      if (auto status = postToSlot(sticky->Config, dispatchMsg(intent, name, event)); status) {
        route = Route::sticky;
        target = name;
      } else {
        if (stopping()) return false;
        logf("dispatcher: sticky slot {} unreachable, falling back to queue: {}", name,
             status.error().message());
        tryQueue();
      }
    } else {
      // The slot that opened this pull request gets it back; when it cannot take it, the request goes
      // the way of every other one (free slots, then the queue) rather than being dropped.
      std::string failedOwner;
      slotState* owner = nullptr;
      if (event.Issue != 0)
        for (auto& [name, slot] : slots)
          if (slot.Status == kStatusFree && slot.OpenedPR == event.Issue && !reservedByDrain(name)) {
            owner = &slot;
            break;
          }
      if (owner) {
        const std::string& name = owner->Config.Name;
        const slotState before = *owner;
        if (auto status = verifySlotIdentity(owner->Config); !status) {
          logf("dispatcher: PR-owner slot {} identity check failed: {}", name, status.error().message());
          failedOwner = name;
        } else {
          assign(*owner, event);
          owner->OpenedPR = 0;
          if (!storeAhead()) return false;
          if (auto delivered = postToSlot(owner->Config, dispatchMsg(intent, name, event)); !delivered) {
            logf("dispatcher: PR-owner slot {} unreachable: {}", name, delivered.error().message());
            *owner = before;
            undoneAhead = store->shared();
            failedOwner = name;
          } else {
            route = Route::prOwner;
            target = name;
          }
        }
      }
      if (route == Route::none) {
        // A queued request for this issue that was out for delivery at the last restart may be at its
        // slot already: that slot is tried first.
        const auto pin = pinnedTarget(event.Repo, event.Issue);
        for (slotState* slot : freeSlots(pin == pinned.end() ? "" : pin->Slot)) {
          if (stopping()) return false;
          const std::string& name = slot->Config.Name;
          if (name == failedOwner) continue;
          if (auto status = verifySlotIdentity(slot->Config); !status) {
            logf("dispatcher: slot {} identity check failed: {}", name, status.error().message());
            continue;
          }
          const slotState before = *slot;
          assign(*slot, event);
          if (!storeAhead()) return false;
          if (auto status = postToSlot(slot->Config, dispatchMsg(intent, name, event)); !status) {
            logf("dispatcher: slot {} unreachable: {}", name, status.error().message());
            *slot = before;
            undoneAhead = store->shared();
            continue;
          }
          route = Route::freeSlot;
          target = name;
          break;
        }
        if (route == Route::none) {
          if (stopping()) return false;
          tryQueue();
        }
      }
    }
    // The request the slot now has supersedes one still queued for the issue (queued when its slot
    // could not be reached): a drain must not hand that to a second slot later.
    if (route != Route::none && queue.remove(event.Repo, event.Issue)) {
      logf("dispatcher: withdrew queued request for issue={} repo={}", event.Issue, event.Repo);
      std::erase_if(
          pinned, [&](const drainTarget& pin) { return pin.Repo == event.Repo && pin.Issue == event.Issue; });
    }
    ack = takeAckTicket();
    publishView();
  }
  if (route != Route::none || queued == WorkQueue::Outcome::queued || queued == WorkQueue::Outcome::updated ||
      undoneAhead)
    save();
  // Not saved where it counts: the decision is another dispatcher's to take again.
  if (stateLost()) return false;
  if (route != Route::none) {
    countEvent(event, kOutcomeRouted);
    observePickUp(std::chrono::steady_clock::now() - taken);
  }

  const LogScope slotScope{{"slot", target}};
  switch (route) {
    case Route::sticky:
      logf("dispatcher: routed follow-up for issue={} repo={} to existing slot={}", event.Issue, event.Repo,
           target);
      countRoutingDecision(kReasonSticky);
      postAck(std::move(ack), commenterFor(target), event, followUpComment(target, intent),
              "dispatcher: post follow-up ack comment failed: {}");
      return true;
    case Route::prOwner:
      logf("dispatcher: routed PR follow-up for issue={} repo={} to PR-owner slot={}", event.Issue,
           event.Repo, target);
      countRoutingDecision(kReasonPullRequestOwner);
      postAck(std::move(ack), commenterFor(target), event, pickUpComment(target, intent),
              "dispatcher: post PR-owner ack comment failed: {}");
      return true;
    case Route::freeSlot:
      logf("dispatcher: assigned issue={} repo={} to slot={}", event.Issue, event.Repo, target);
      countRoutingDecision(kReasonFreeSlot);
      postAck(std::move(ack), commenterFor(target), event, pickUpComment(target, intent),
              "dispatcher: post ack comment failed: {}");
      return true;
    case Route::none:
      break;
  }
  countRoutingDecision(*queued == WorkQueue::Outcome::full ? kReasonQueueFull : kReasonQueued);
  countEvent(event, *queued == WorkQueue::Outcome::full ? kOutcomeRefused : kOutcomeQueued);
  switch (*queued) {
    case WorkQueue::Outcome::queued:
      logf("dispatcher: queued issue={} repo={} (queue len={})", event.Issue, event.Repo, queueLength);
      postAck(std::move(ack), commenter, event,
              "All slots are currently busy — your request has been queued and will be picked up when one "
              "becomes available.",
              "dispatcher: post queued-ack comment failed: {}");
      break;
    case WorkQueue::Outcome::updated:
      logf("dispatcher: updated queued intent for issue={} repo={}", event.Issue, event.Repo);
      postAck(std::move(ack), commenter, event,
              fmt::format("Your request is already queued — updated the intent to: {}", intent),
              "dispatcher: post queue-update-ack comment failed: {}");
      break;
    case WorkQueue::Outcome::full:
      logf("dispatcher: queue full ({} items), rejected issue={} repo={}", WorkQueue::kLimit, event.Issue,
           event.Repo);
      postAck(std::move(ack), commenter, event,
              fmt::format("The request queue is full ({} items). Please retry later.", WorkQueue::kLimit),
              "dispatcher: post queue-full-ack comment failed: {}");
      break;
  }
  return true;
}

AckQueue::Ticket Dispatcher::takeAckTicket() { return acks ? acks->reserve() : AckQueue::Ticket{}; }

void Dispatcher::postAck(AckQueue::Ticket ticket, std::shared_ptr<ForgejoCommenter> by,
                         const wakeupEvent& event, const std::string& body, std::string_view failureLine) {
  // Work without a repository (from Matrix) has no issue to comment on; its place in line is given up.
  if (event.Repo.empty()) return;
  postComment(std::move(ticket), std::move(by), event, body, failureLine);
}

void Dispatcher::postComment(AckQueue::Ticket ticket, std::shared_ptr<ForgejoCommenter> by,
                             const wakeupEvent& event, const std::string& body,
                             std::string_view failureLine) {
  // Once the comment is out, a repeat of the event must not bring a second one.
  rememberDelivery(event.Delivery);
  auto post = [by, repo = event.Repo, issue = event.Issue, body,
               failureLine = std::string(failureLine)](std::stop_token stop) {
    if (auto status = by->PostComment(repo, issue, body, stop); !status)
      logLine(fmt::format(fmt::runtime(failureLine), status.error().message()));
  };
  if (!ticket.post(std::move(post)))
    logf(
        "dispatcher: acknowledgement backlog full ({} waiting), comment on {}#{} dropped ({} dropped so far)",
        AckQueue::kBacklogLimit, event.Repo, event.Issue, acks->dropped());
}

bool Dispatcher::stopSlotForIssue(const std::string& repo, std::int64_t issue) {
  return stopWork(repo, issue, nullptr);
}

bool Dispatcher::stopWork(const std::string& repo, std::int64_t issue, AckQueue::Ticket* ack) {
  const std::string message = json::encode(stopMessage(repo, issue));
  bool freed = false;
  bool withdrawn = false;
  {
    std::unique_lock lock(mu);
    // A drain delivering this issue ends with the slot busy on it (then it is stopped here) or with the
    // work back in the queue.
    waitForDrainOf(lock, repo, issue);
    if (stopping()) return false;
    if (slotState* slot = findBusySlot(repo, issue)) {
      const std::string& name = slot->Config.Name;
      if (auto status = postToSlot(slot->Config, message); !status)
        logf("dispatcher: stop signal to slot {} failed: {}", name, status.error().message());
      slot->Status = kStatusFree;
      slot->AssignedIssue = 0;
      slot->AssignedRepo.clear();
      slot->AssignedDelivery.clear();
      slot->OpenedPR = 0;
      logf("dispatcher: slot {} marked free after stop", name);
      freed = true;
    }
    if (auto pin = pinnedTarget(repo, issue); pin != pinned.end()) {
      // That slot may have the work from before the last restart.
      if (auto status = postToSlot(slots.at(pin->Slot).Config, message); !status)
        logf("dispatcher: stop signal to slot {} failed: {}", pin->Slot, status.error().message());
      pinned.erase(pin);
    }
    // A stopped issue must not be picked up later from the queue.
    withdrawn = queue.remove(repo, issue);
    if (withdrawn) logf("dispatcher: withdrew queued request for issue={} repo={} after stop", issue, repo);
    if (ack) *ack = takeAckTicket();
    publishView();
  }
  if (freed || withdrawn) save();
  if (stateLost()) return false;
  if (!freed) {
    logf("dispatcher: no busy slot found for stop: repo={} issue={}", repo, issue);
    return true;
  }
  startDrain();
  return true;
}

bool Dispatcher::handlePullRequestClosed(const wakeupEvent& event) {
  logf("dispatcher: PR#{} {} in repo={} — stopping any assigned slot", event.Issue, event.Status, event.Repo);
  if (!stopSlotForIssue(event.Repo, event.Issue)) return false;
  countEvent(event, kOutcomeStopped);
  return true;
}

void Dispatcher::tryDrainQueue() {
  while (drainOne()) {
  }
}

bool Dispatcher::drainOne() {
  queuedWork work;
  SlotConfig config;
  slotState before;            // the free slot as it was before the delivery
  bool assignedAhead = false;  // the slot holds the work while it is delivered
  bool followUp = false;
  bool more = false;
  WorkQueue::TimePoint since;
  {
    std::lock_guard lock(mu);
    if (stopping() || queue.empty()) return false;
    const queuedWork& head = queue.head();
    // An issue already busy on a slot (its request was queued while that slot could not be reached)
    // goes back to that slot, never to a second one.
    slotState* slot = findBusySlot(head.Evt.Repo, head.Evt.Issue);
    followUp = slot && !reservedByDrain(slot->Config.Name);
    if (slot && !followUp) return false;
    if (auto pin = pinnedTarget(head.Evt.Repo, head.Evt.Issue); pin != pinned.end()) {
      // Out for delivery to that slot when the last run ended: it may be there already, so it goes there
      // again if the slot is free. Tried once; after that it is queued work like any other.
      if (!slot) {
        auto candidates = freeSlots(pin->Slot);
        if (!candidates.empty() && candidates.front()->Config.Name == pin->Slot) slot = candidates.front();
      }
      pinned.erase(pin);
    }
    // A free slot whose delivery just failed is tried again only when no other one is free.
    if (!slot) slot = findFreeSlot(drainFailedSlot);
    if (!slot) slot = findFreeSlot();
    if (!slot) return false;
    config = slot->Config;
    since = queue.headSince();
    work = queue.takeHead();
    draining.push_back({.slot = config.Name, .work = work, .followUp = followUp});
    if (!followUp && store->shared()) {
      // Stored as the slot's work (and still as queued, until the delivery is settled) before it is sent.
      before = *slot;
      assignedAhead = true;
      assign(*slot, work.Evt);
      if (!storeAhead()) return false;
    }
    more = !queue.empty() && findFreeSlot() != nullptr;
  }
  // The other free slots need not wait for this delivery.
  if (more) startDrain();
  // Before the slot may have it: after a crash from here on, the element goes to this slot first. Once
  // the delivery is settled and saved (and acknowledged), the record is rewritten without it.
  saveDrainTargets();
  struct RewriteTargets {
    Dispatcher& dispatcher;
    ~RewriteTargets() { dispatcher.saveDrainTargets(); }
  } rewriteTargets{*this};
  const LogScope eventScope = eventLogScope(work.Evt);
  const LogScope slotScope{{"slot", config.Name}};

  // Ends the delivery under `mu`: the element leaves `draining` (waiting routing goes on) and the
  // outcome is recorded in the same step, with the comment's place in line.
  AckQueue::Ticket ack;
  bool freedMeanwhile = false;
  const auto settle = [&](const std::function<void()>& outcome) {
    {
      std::lock_guard lock(mu);
      auto taken = std::find_if(draining.begin(), draining.end(), [&](const drainInFlight& entry) {
        return entry.slot == config.Name && entry.work.Evt.Repo == work.Evt.Repo &&
               entry.work.Evt.Issue == work.Evt.Issue;
      });
      freedMeanwhile = taken->freed;
      draining.erase(taken);
      outcome();
      publishView();
    }
    drainSettled.notify_all();
  };

  const std::string message = dispatchMsg(work.Intent, config.Name, work.Evt);
  if (followUp) {
    Status delivered = postToSlot(config, message);
    const bool keep = !delivered && stopping();
    settle([&] {
      if (keep) queue.putBackAtHead(work, since);
      if (delivered) ack = takeAckTicket();
    });
    if (keep) return false;
    save();
    if (stateLost()) return false;
    if (!delivered) {
      logf(
          "dispatcher: queue drain: follow-up for issue={} repo={} to busy slot {} failed, request dropped: "
          "{}",
          work.Evt.Issue, work.Evt.Repo, config.Name, delivered.error().message());
      return true;
    }
    logf("dispatcher: queue drain: routed follow-up for issue={} repo={} to existing slot={}", work.Evt.Issue,
         work.Evt.Repo, config.Name);
    observePickUp(std::chrono::steady_clock::now() - since);
    postAck(std::move(ack), commenterFor(config.Name), work.Evt, followUpComment(config.Name, work.Intent),
            "dispatcher: post follow-up ack comment failed: {}");
    return true;
  }

  Status delivered = verifySlotIdentity(config);
  if (!delivered) {
    logf("dispatcher: queue drain: slot {} identity check failed: {}", config.Name,
         delivered.error().message());
  } else if (delivered = postToSlot(config, message); !delivered) {
    logf("dispatcher: queue drain: slot {} unreachable: {}", config.Name, delivered.error().message());
  }
  settle([&] {
    slotState& slot = slots.at(config.Name);
    if (!delivered) {
      if (assignedAhead) slot = before;
      queue.putBackAtHead(work, since);
      drainFailedSlot = config.Name;
      return;
    }
    if (drainFailedSlot == config.Name) drainFailedSlot.clear();
    // Its agent reported done while the delivery was under way: the slot stays free.
    if (freedMeanwhile && assignedAhead) slot = before;
    if (!freedMeanwhile && !assignedAhead) assign(slot, work.Evt);
    ack = takeAckTicket();
  });
  if (!delivered) {
    // The state file still holds the element as queued; a slot stored ahead with it is stored free again.
    if (assignedAhead) save();
    scheduleDrainRetry();
    return false;
  }
  save();
  if (stateLost()) return false;
  logf("dispatcher: queue drain: assigned issue={} repo={} to slot={}", work.Evt.Issue, work.Evt.Repo,
       config.Name);
  observePickUp(std::chrono::steady_clock::now() - since);
  if (freedMeanwhile)
    logf("dispatcher: slot {} marked free (reported done during its queue drain)", config.Name);
  postAck(std::move(ack), commenterFor(config.Name), work.Evt, pickUpComment(config.Name, work.Intent),
          "dispatcher: post queue-drain ack failed: {}");
  return true;
}

}  // namespace korva::dispatcher
