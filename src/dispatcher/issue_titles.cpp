/*
 * Answers from a map guarded by one mutex, which is released while Forgejo is asked; lookingUp,
 * set before the release, keeps other callers from asking for the same key meanwhile.
 */
#include "dispatcher/issue_titles.h"

#include <fmt/format.h>

#include "forgejo/issue_api.h"

namespace korva::dispatcher {

std::string IssueTitles::title(const std::string& repo, std::int64_t issue) {
  const std::string key = fmt::format("{}#{}", repo, issue);
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mu_);
    if (entries_.size() >= kKept && !entries_.contains(key)) entries_.clear();
    entry& known = entries_[key];
    if (known.known || known.lookingUp) return known.title;
    if (known.failedAt != std::chrono::steady_clock::time_point{} && now - known.failedAt < kRetryAfter)
      return {};
    known.lookingUp = true;
  }
  // Outside the lock: a slow Forgejo holds up only the callers asking for this one issue's title.
  auto found = forgejo::getIssue(env_, forgejoURL_, repo, issue, token_);
  std::lock_guard lock(mu_);
  // Looked up again by key, because another caller may have cleared the map while the lock was
  // released; a fresh entry then takes the result.
  entry& known = entries_[key];
  known.lookingUp = false;
  if (!found) {
    known.failedAt = std::chrono::steady_clock::now();
    return {};
  }
  known.known = true;
  known.title = found->Title;
  return known.title;
}

}  // namespace korva::dispatcher
