// The titles of the issues slots work on, for the dashboard: the slot table keeps only issue numbers (its
// records are read by peers and keep their fields), so titles come from Forgejo, looked up once each.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "base/environment.h"

namespace korva::dispatcher {

class IssueTitles {
 public:
  // The environment must outlive the lookups.
  IssueTitles(const Environment& env, std::string forgejoURL, std::string token)
      : env_(env), forgejoURL_(std::move(forgejoURL)), token_(std::move(token)) {}

  // The issue's title, asked of Forgejo when not known yet; empty while Forgejo cannot tell (a failed
  // lookup is tried again after kRetryAfter) or while another caller is looking it up.
  std::string title(const std::string& repo, std::int64_t issue);

  static constexpr std::chrono::seconds kRetryAfter{60};
  // Titles kept; past it, the store starts afresh (titles of current work are looked up again).
  static constexpr std::size_t kKept = 1024;

 private:
  struct entry {
    std::string title;
    bool known = false;
    bool lookingUp = false;
    std::chrono::steady_clock::time_point failedAt;
  };

  const Environment& env_;
  const std::string forgejoURL_;
  const std::string token_;
  std::mutex mu_;
  std::map<std::string, entry> entries_;  // by "<repo>#<issue>"; guarded by mu_
};

}  // namespace korva::dispatcher
