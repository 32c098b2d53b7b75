// Issue routing: /claude commands on Forgejo issues and pull requests go to the slot already working on the
// issue, else to the slot that opened the pull request, else to a free slot that proves its identity,
// else into the queue; every outcome is acknowledged on the issue.
#include "dispatcher/routing.h"

#include <cctype>
#include <functional>
#include <optional>

#include "base/log.h"
#include "base/strings.h"
#include "dispatcher/dispatcher.h"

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

void Dispatcher::handleIssueComment(const wakeupEvent& event) {
  if (isBotUser(event.User)) {
    logf("dispatcher: ignoring issue_comment from bot user {}", goQuote(event.User));
    return;
  }
  ClaudeCommand command = parseClaudeCommand(event.Comment);
  if (!command.found) return;
  if (command.stop) {
    stopSlotForIssue(event.Repo, event.Issue);
    postComment(*commenter, event, "Stopping work on this issue.",
                "dispatcher: post stop-ack comment failed: {}");
    return;
  }
  dispatchIssue(command.intent.empty() ? std::string(kPlaceholderIntent) : command.intent, event);
}

void Dispatcher::dispatchIssue(const std::string& intent, const wakeupEvent& event) {
  enum class Route { none, sticky, prOwner, freeSlot };
  Route route = Route::none;
  std::string target;
  std::optional<WorkQueue::Outcome> queued;
  std::size_t queueLength = 0;
  {
    std::unique_lock lock(mu);
    // While a queue drain hands this issue to a slot, the issue is neither queued nor busy anywhere;
    // routing it meanwhile would give it a second slot (or a second queue element).
    waitForDrainOf(lock, event.Repo, event.Issue);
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
        if (auto status = verifySlotIdentity(owner->Config); !status) {
          logf("dispatcher: PR-owner slot {} identity check failed: {}", name, status.error().message());
          failedOwner = name;
        } else if (auto delivered = postToSlot(owner->Config, dispatchMsg(intent, name, event)); !delivered) {
          logf("dispatcher: PR-owner slot {} unreachable: {}", name, delivered.error().message());
          failedOwner = name;
        } else {
          assign(*owner, event);
          owner->OpenedPR = 0;
          route = Route::prOwner;
          target = name;
        }
      }
      if (route == Route::none) {
        for (auto& [name, slot] : slots) {
          if (slot.Status != kStatusFree || name == failedOwner || reservedByDrain(name)) continue;
          if (auto status = verifySlotIdentity(slot.Config); !status) {
            logf("dispatcher: slot {} identity check failed: {}", name, status.error().message());
            continue;
          }
          if (auto status = postToSlot(slot.Config, dispatchMsg(intent, name, event)); !status) {
            logf("dispatcher: slot {} unreachable: {}", name, status.error().message());
            continue;
          }
          assign(slot, event);
          route = Route::freeSlot;
          target = name;
          break;
        }
        if (route == Route::none) tryQueue();
      }
    }
    publishView();
  }
  if (route != Route::none || queued == WorkQueue::Outcome::queued || queued == WorkQueue::Outcome::updated)
    save();

  switch (route) {
    case Route::sticky:
      logf("dispatcher: routed follow-up for issue={} repo={} to existing slot={}", event.Issue, event.Repo,
           target);
      postAck(commenterFor(target), event, fmt::format("**{}** received your follow-up: {}", target, intent),
              "dispatcher: post follow-up ack comment failed: {}");
      return;
    case Route::prOwner:
      logf("dispatcher: routed PR follow-up for issue={} repo={} to PR-owner slot={}", event.Issue,
           event.Repo, target);
      postAck(commenterFor(target), event, pickUpComment(target, intent),
              "dispatcher: post PR-owner ack comment failed: {}");
      return;
    case Route::freeSlot:
      logf("dispatcher: assigned issue={} repo={} to slot={}", event.Issue, event.Repo, target);
      postAck(commenterFor(target), event, pickUpComment(target, intent),
              "dispatcher: post ack comment failed: {}");
      return;
    case Route::none:
      break;
  }
  switch (*queued) {
    case WorkQueue::Outcome::queued:
      logf("dispatcher: queued issue={} repo={} (queue len={})", event.Issue, event.Repo, queueLength);
      postAck(*commenter, event,
              "All slots are currently busy — your request has been queued and will be picked up when one "
              "becomes available.",
              "dispatcher: post queued-ack comment failed: {}");
      return;
    case WorkQueue::Outcome::updated:
      logf("dispatcher: updated queued intent for issue={} repo={}", event.Issue, event.Repo);
      postAck(*commenter, event,
              fmt::format("Your request is already queued — updated the intent to: {}", intent),
              "dispatcher: post queue-update-ack comment failed: {}");
      return;
    case WorkQueue::Outcome::full:
      logf("dispatcher: queue full ({} items), rejected issue={} repo={}", WorkQueue::kLimit, event.Issue,
           event.Repo);
      postAck(*commenter, event,
              fmt::format("The request queue is full ({} items). Please retry later.", WorkQueue::kLimit),
              "dispatcher: post queue-full-ack comment failed: {}");
      return;
  }
}

void Dispatcher::postAck(ForgejoCommenter& by, const wakeupEvent& event, const std::string& body,
                         std::string_view failureLine) {
  // Work without a repository (from Matrix) has no issue to comment on.
  if (event.Repo.empty()) return;
  postComment(by, event, body, failureLine);
}

void Dispatcher::postComment(ForgejoCommenter& by, const wakeupEvent& event, const std::string& body,
                             std::string_view failureLine) {
  auto post = [&by, repo = event.Repo, issue = event.Issue, body, failureLine = std::string(failureLine)] {
    if (auto status = by.PostComment(repo, issue, body); !status)
      logLine(fmt::format(fmt::runtime(failureLine), status.error().message()));
  };
  if (acks)
    acks->run(std::move(post));
  else
    post();
}

void Dispatcher::stopSlotForIssue(const std::string& repo, std::int64_t issue) {
  const std::string message = json::encode(stopMessage(repo, issue));
  bool freed = false;
  {
    std::unique_lock lock(mu);
    // A drain delivering this issue ends with the slot busy on it (then it is stopped here) or with the
    // work back in the queue.
    waitForDrainOf(lock, repo, issue);
    if (slotState* slot = findBusySlot(repo, issue)) {
      const std::string& name = slot->Config.Name;
      if (auto status = postToSlot(slot->Config, message); !status)
        logf("dispatcher: stop signal to slot {} failed: {}", name, status.error().message());
      slot->Status = kStatusFree;
      slot->AssignedIssue = 0;
      slot->AssignedRepo.clear();
      slot->OpenedPR = 0;
      logf("dispatcher: slot {} marked free after stop", name);
      freed = true;
      publishView();
    }
  }
  if (!freed) {
    logf("dispatcher: no busy slot found for stop: repo={} issue={}", repo, issue);
    return;
  }
  save();
  startDrain();
}

void Dispatcher::handlePullRequestClosed(const wakeupEvent& event) {
  logf("dispatcher: PR#{} {} in repo={} — stopping any assigned slot", event.Issue, event.Status, event.Repo);
  stopSlotForIssue(event.Repo, event.Issue);
}

void Dispatcher::tryDrainQueue() {
  queuedWork work;
  SlotConfig config;
  {
    std::lock_guard lock(mu);
    if (queue.empty()) return;
    slotState* slot = findFreeSlot();
    if (!slot) return;
    config = slot->Config;
    work = queue.takeHead();
    draining.push_back({config.Name, work});
  }
  // Ends the delivery under `mu`: the element leaves `draining` and waiting routing goes on.
  const auto settle = [&](const std::function<void()>& outcome) {
    {
      std::lock_guard lock(mu);
      std::erase_if(draining, [&](const drainInFlight& taken) { return taken.slot == config.Name; });
      outcome();
      publishView();
    }
    drainSettled.notify_all();
  };
  const auto putBack = [&] { settle([&] { queue.putBackAtHead(work); }); };
  if (auto status = verifySlotIdentity(config); !status) {
    logf("dispatcher: queue drain: slot {} identity check failed: {}", config.Name, status.error().message());
    return putBack();
  }
  if (auto status = postToSlot(config, dispatchMsg(work.Intent, config.Name, work.Evt)); !status) {
    logf("dispatcher: queue drain: slot {} unreachable: {}", config.Name, status.error().message());
    return putBack();
  }
  {
    std::lock_guard lock(mu);
    assign(slots.at(config.Name), work.Evt);
    for (drainInFlight& taken : draining)
      if (taken.slot == config.Name) taken.delivered = true;
    publishView();
  }
  save();
  logf("dispatcher: queue drain: assigned issue={} repo={} to slot={}", work.Evt.Issue, work.Evt.Repo,
       config.Name);
  postAck(commenterFor(config.Name), work.Evt, pickUpComment(config.Name, work.Intent),
          "dispatcher: post queue-drain ack failed: {}");
  settle([] {});
}

}  // namespace korva::dispatcher
