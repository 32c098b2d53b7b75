/*
 * Serves waiting work from the front of one deque. Repository and issue together identify an
 * element for enqueueOrUpdate and remove; append and putBackAtHead insert without looking for a
 * duplicate. takeHead gives up the joining time, so a caller that may put the work back reads
 * headSince first.
 */
#include "dispatcher/work_queue.h"

#include <algorithm>
#include <utility>

namespace korva::dispatcher {

WorkQueue::Outcome WorkQueue::enqueueOrUpdate(const wakeupEvent& event, const std::string& intent,
                                              TimePoint now) {
  auto same = std::find_if(elements_.begin(), elements_.end(), [&](const Entry& entry) {
    return entry.work.Evt.Repo == event.Repo && entry.work.Evt.Issue == event.Issue;
  });
  if (same != elements_.end()) {
    same->work = queuedWork{.Evt = event, .Intent = intent};
    return Outcome::updated;
  }
  // Tested after the search, so an update still succeeds at the limit. The test is >= because
  // append and putBackAtHead can take the size past 20.
  if (elements_.size() >= kLimit) return Outcome::full;
  elements_.push_back({.work = queuedWork{.Evt = event, .Intent = intent}, .since = now});
  return Outcome::queued;
}

queuedWork WorkQueue::takeHead() {
  queuedWork head = std::move(elements_.front().work);
  elements_.pop_front();
  return head;
}

bool WorkQueue::remove(const std::string& repo, std::int64_t issue) {
  return std::erase_if(elements_, [&](const Entry& entry) {
           return entry.work.Evt.Repo == repo && entry.work.Evt.Issue == issue;
         }) > 0;
}

void WorkQueue::putBackAtHead(queuedWork work, TimePoint since) {
  elements_.push_front({.work = std::move(work), .since = since});
}

void WorkQueue::append(queuedWork work) {
  elements_.push_back({.work = std::move(work), .since = std::chrono::steady_clock::now()});
}

std::vector<queuedWork> WorkQueue::snapshot() const {
  std::vector<queuedWork> works;
  for (const Entry& entry : elements_) works.push_back(entry.work);
  return works;
}

}  // namespace korva::dispatcher
