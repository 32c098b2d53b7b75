// `ci status`: waits for a Forgejo Actions run to finish and turns its result into the exit status.
#pragma once

#include <chrono>
#include <string>

namespace korva::cli {
class Command;
}

namespace korva::forgejo {

struct CiStatusOptions {
  std::string host;
  std::string repo;
  std::chrono::nanoseconds interval{std::chrono::seconds(15)};
  std::chrono::nanoseconds timeout{std::chrono::hours(1)};
};

// Attaches `status` to the `ci` group (or to the root when there is no such group).
void registerCiStatusCommands(cli::Command& root);

}  // namespace korva::forgejo
