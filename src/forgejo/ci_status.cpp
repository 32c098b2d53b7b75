/*
 * Waits for one run by polling it and turns its final state into success or an error. The action
 * hands the raw argument to runCiStatus, which parses it with scanRunIndex before it resolves a
 * token or contacts the server. Each round then fetches the run, tests for a terminal state, tests
 * the deadline and sleeps, in that order. Time is read and spent through io.clock alone, so the
 * loop follows whatever clock the caller supplies.
 */
#include "forgejo/ci_status.h"

#include <fmt/format.h>

#include <charconv>
#include <memory>
#include <set>

#include "base/strings.h"
#include "base/time.h"
#include "cli/command.h"
#include "core/credentials.h"
#include "core/forgejo_client.h"
#include "forgejo/ci_api.h"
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

// A status outside this set counts as unfinished, so an unknown one keeps the loop polling until
// the deadline.
const std::set<std::string, std::less<>> kTerminalStates = {"success", "failure", "cancelled", "skipped"};

// now + span, held at the clock's limits instead of overflowing on an extreme --timeout.
Clock::TimePoint deadlineAfter(Clock::TimePoint now, std::chrono::nanoseconds span) {
  using Duration = Clock::TimePoint::duration;
  const auto sinceEpoch = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch());
  const auto limit = std::chrono::duration_cast<std::chrono::nanoseconds>(Duration::max());
  // The span is compared with the room left before the limit, so the sum is not formed first. With
  // a limit of 1000 and now at 100, a span of 950 exceeds the 900 left and gives max(), a deadline
  // that the clock cannot pass.
  if (span > std::chrono::nanoseconds::zero() && span > limit - sinceEpoch) return Clock::TimePoint::max();
  if (span < std::chrono::nanoseconds::zero() && span < -limit - sinceEpoch) return Clock::TimePoint::min();
  return now + std::chrono::duration_cast<Duration>(span);
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

// Walks one position over blanks, sign and digits: "  +12abc" yields the token "+12" and the value
// 12. A minus is kept, so "-5" yields -5, and a lone sign fails with "expected integer".
Result<std::int64_t> scanRunIndex(std::string_view text) {
  size_t at = 0;
  while (at < text.size() && isBlank(text[at])) ++at;
  if (at == text.size()) return failf("unexpected EOF");
  // isBlank leaves out the newline, so one that comes before the number gets its own error instead
  // of being skipped.
  if (text[at] == '\n') return failf("unexpected newline");
  size_t start = at;
  if (text[at] == '+' || text[at] == '-') ++at;
  size_t digits = at;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
  if (at == digits) return failf("expected integer");
  std::string_view token = text.substr(start, at - start);
  // from_chars takes no "+".
  std::string_view number = token.starts_with('+') ? token.substr(1) : token;
  std::int64_t value = 0;
  // The token is known to hold digits after its optional sign, so overflow is the one error left
  // for from_chars to report.
  if (std::from_chars(number.data(), number.data() + number.size(), value).ec != std::errc())
    return failf("strconv.ParseInt: parsing {}: value out of range", goQuote(token));
  return value;
}

Status runCiStatus(const CiStatusOptions& opts, const std::string& runIndex, Io& io) {
  auto number = scanRunIndex(runIndex);
  if (!number) return fail(wrapf(number.error(), "invalid run index {}", goQuote(runIndex)));
  auto token = resolveToken(io.env, opts.host, &io.err);
  if (!token) return fail(token.error());
  ciLogsClient client(io.env, opts.host, opts.repo, *token);

  const auto deadline = deadlineAfter(io.clock.now(), opts.timeout);
  for (;;) {
    auto run = runByIndex(client, *number);
    if (!run) return fail(wrapf(run.error(), "fetching run {}", *number));
    // Tested before the deadline, so a run that has finished is reported even when time is up, and
    // a zero timeout still gets one poll. The state is printed for failed runs too, ahead of the
    // error.
    if (kTerminalStates.contains(run->Status)) {
      io.out << visibleLine(run->Status) << '\n';
      if (run->Status == "success") return {};
      return failf("run {}: {}", *number, run->Status);
    }
    // The sleep is not shortened to fit, so the wait can overrun. With a 15s interval and a 40s
    // timeout, and requests taken as instant, polls fall at 0, 15, 30 and 45 seconds, and the last
    // one times out.
    if (io.clock.now() > deadline)
      return failf("timed out after {} waiting for run {} (last status: {})", formatDuration(opts.timeout),
                   *number, run->Status);
    io.clock.sleepFor(opts.interval);
  }
}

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
  // The defaults are the values already in the struct, so the member initialisers in
  // CiStatusOptions are the one place to change them.
  flags.addDuration("interval", &opts->interval, opts->interval, "polling interval");
  flags.addDuration("timeout", &opts->timeout, opts->timeout, "maximum time to wait");
  cmd.action = [opts](const std::vector<std::string>& args, Io& io) {
    return runCiStatus(*opts, args[0], io);
  };
}

}  // namespace korva::forgejo
