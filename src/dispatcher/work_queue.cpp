#include "dispatcher/work_queue.h"

#include <algorithm>
#include <utility>

namespace korva::dispatcher {

WorkQueue::Outcome WorkQueue::enqueueOrUpdate(const wakeupEvent& event, const std::string& intent) {
  auto same = std::find_if(elements_.begin(), elements_.end(), [&](const queuedWork& work) {
    return work.Evt.Repo == event.Repo && work.Evt.Issue == event.Issue;
  });
  if (same != elements_.end()) {
    *same = queuedWork{.Evt = event, .Intent = intent};
    return Outcome::updated;
  }
  if (elements_.size() >= kLimit) return Outcome::full;
  elements_.push_back(queuedWork{.Evt = event, .Intent = intent});
  return Outcome::queued;
}

queuedWork WorkQueue::takeHead() {
  queuedWork head = std::move(elements_.front());
  elements_.pop_front();
  return head;
}

bool WorkQueue::remove(const std::string& repo, std::int64_t issue) {
  return std::erase_if(elements_, [&](const queuedWork& work) {
           return work.Evt.Repo == repo && work.Evt.Issue == issue;
         }) > 0;
}

void WorkQueue::putBackAtHead(queuedWork work) { elements_.push_front(std::move(work)); }

void WorkQueue::append(queuedWork work) { elements_.push_back(std::move(work)); }

}  // namespace korva::dispatcher
