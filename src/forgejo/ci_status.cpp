#include "forgejo/ci_status.h"

#include <memory>

#include "cli/command.h"
#include "forgejo/group.h"
#include "forgejo/shared_flags.h"

namespace korva::forgejo {

namespace {

constexpr const char* kStatusLong = R"(Polls a Forgejo Actions run until it reaches a terminal state, then
prints the status and exits 0 (success) or 1 (failure/cancelled/skipped).

The run-index is the user-visible run number shown by 'korva ci logs'.

Examples:
  # Block until run 1234 finishes
  korva ci status 1234

  # Poll every 30 seconds and give up after 30 minutes
  korva ci status 1234 --interval 30s --timeout 30m)";

}  // namespace

void registerCiStatusCommands(cli::Command& root) {
  auto& cmd = ciGroupOrRoot(root).addCommand("status <run-index>",
                                             "Wait for a CI run to finish and exit with its result");
  cmd.longDescription = kStatusLong;
  cmd.args = cli::ArgRule::exactly(1);
  cmd.suppressUsageOnError = true;
  auto opts = std::make_shared<CiStatusOptions>();
  auto& flags = cmd.flags();
  addHostFlag(flags, &opts->host);
  addFixedRepoFlag(flags, &opts->repo);
  flags.addDuration("interval", &opts->interval, opts->interval, "polling interval");
  flags.addDuration("timeout", &opts->timeout, opts->timeout, "maximum time to wait");
  cmd.action = cli::notImplemented(opts);
}

}  // namespace korva::forgejo
