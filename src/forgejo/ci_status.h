// `ci status`: waits for a Forgejo Actions run to finish and turns its result into the exit status.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"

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

// The run number at the start of the argument, read as a %d scan reads it: leading blanks skipped, an
// optional sign, digits; whatever follows them is ignored.
Result<std::int64_t> scanRunIndex(std::string_view text);

// Polls the run until it reaches a terminal state and prints that state; only "success" succeeds.
Status runCiStatus(const CiStatusOptions& opts, const std::string& runIndex, Io& io);

// Attaches `status` to the `ci` group (or to the root when there is no such group).
void registerCiStatusCommands(cli::Command& root);

}  // namespace korva::forgejo
