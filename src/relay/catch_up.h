// Catch-up: Forgejo tries each webhook once, so a webhook lost on its way (the relay restarting, the
// network) would be lost for good. On start and then every interval, the relay asks Forgejo for the
// comments written and the pull requests closed since its last look at each repository that has
// registrations, and forwards those not forwarded before: a comment (recognised by its id) under the
// delivery id "comment-<id>", a closing (recognised by pull request and moment) under its key
// "pr:<repo>#<number>:<closed_at>".
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/environment.h"
#include "base/error.h"
#include "core/forgejo_client.h"
#include "relay/event_router.h"
#include "relay/intake.h"

namespace korva::relay {

struct CatchUpSettings {
  std::string forgejoUrl;
  std::string token;
  std::chrono::nanoseconds interval{};
  std::string stateFile;  // the moment of the last look at each repository
};

class CatchUp {
 public:
  CatchUp(CatchUpSettings settings, const Environment& env, const Clock& clock, EventRouter& router,
          Intake& intake);
  ~CatchUp() { stop(); }

  // Reads when each repository was last looked at.
  Status open();
  // Looks at once, then every interval, on a task of its own.
  void start();
  void stop() { task_ = {}; }

  // One look at every repository with registrations. A repository seen for the first time is looked at
  // from now on: what came before it was registered was never wanted.
  void runOnce();

 private:
  Status catchUpComments(const std::string& repo, const std::string& since);
  Status catchUpClosedPulls(const std::string& repo, const std::string& since);

  CatchUpSettings settings_;
  const Clock* clock_;
  EventRouter& router_;
  Intake& intake_;
  forgejoClient forgejo_;
  std::map<std::string, std::string> since_;  // repository → RFC 3339; only the task touches it
  std::jthread task_;                         // last: stops first
};

}  // namespace korva::relay
