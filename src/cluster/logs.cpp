/*
 * Runs one Loki query over the last --since and, with --follow, hands over to a polling loop that
 * carries on from where that query ended. runLogs turns the flags into a query, a duration and a
 * printer, and one poll closure serves both the first window and the later ones. The --grep
 * pattern is applied twice: by Loki as part of the query, so --limit counts matching lines, and
 * again locally by the printer.
 */
#include "cluster/logs.h"

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/shutdown_signals.h"
#include "cli/command.h"
#include "cluster/log_follow.h"
#include "cluster/log_printer.h"
#include "cluster/log_query.h"
#include "cluster/loki.h"
#include "core/settings.h"

namespace korva::cluster {

namespace {

constexpr const char* kLogsLong = R"(Query the in-cluster Loki instance for pod logs.

Builds a LogQL stream selector from the label flags (--namespace, --pod, --container)
and prints matching lines in chronological order as "[pod][container] line".

Examples:
  korva logs --namespace agents
  korva logs --namespace agents --pod kube-slot-1-0 --since 30m
  korva logs --namespace forgejo --container forgejo --grep "error|panic"
  korva logs --namespace agents --pod 'kube-slot-.*' --limit 200
  korva logs --namespace agents --follow
  korva logs -n agents -f --grep WAKEUP)";

constexpr std::chrono::seconds kFollowPeriod{2};
// The request in flight is abandoned at a signal, so following ends at once.
constexpr std::chrono::seconds kFollowExitLimit{2};

}  // namespace

Status runLogs(const LogsOptions& opts, Io& io) {
  // The query, the duration and the pattern are all checked before the first request, so a bad
  // flag fails without contacting Loki.
  auto query = buildLogQuery(opts);
  if (!query) return fail(query.error());
  auto since = parseSinceDuration(opts.since);
  if (!since) return fail(since.error());
  auto printer = LinePrinter::make(opts.grep);
  if (!printer) return fail(printer.error());

  // Follow mode watches SIGINT and SIGTERM from before its first request: a signal ends it at once,
  // abandoning the request in flight, with nothing printed after it.
  std::optional<ShutdownSignals> signals;
  if (opts.follow) signals.emplace(kFollowExitLimit);
  // Without --follow this is an empty token that never reports a stop, so the code below can test
  // it in both modes.
  const std::stop_token stop = signals ? signals->stopToken() : std::stop_token();
  // Captures by reference, including the query and the token, so it must not outlive this call;
  // followLogs uses it only until it returns.
  auto poll = [&](Clock::TimePoint start, Clock::TimePoint end) {
    return lokiQueryRange(io.env, opts.lokiUrl, *query, start, opts.limit, end, stop);
  };
  const Clock::TimePoint firstEnd = io.clock.now();
  const Clock::TimePoint firstStart =
      firstEnd - std::chrono::duration_cast<Clock::TimePoint::duration>(*since);
  auto first = poll(firstStart, firstEnd);
  // Tested before the error: a request abandoned because of a signal may come back as a failure,
  // yet it ends the command normally.
  if (stop.stop_requested()) return {};
  if (!first) return fail(first.error());
  if (!opts.follow) {
    if (first->empty()) {
      io.out << "No logs found.\n";
      return {};
    }
    printer->print(*first, io.out);
    // The count is of lines fetched, before the local filter. A window with exactly --limit lines
    // also gets the notice, because a full answer looks the same as a cut one. It goes to standard
    // error, which keeps standard output to log lines.
    if (opts.limit > 0 && first->size() >= static_cast<size_t>(opts.limit))
      io.err << "logs: stopped at --limit " << opts.limit
             << " lines; later lines of the window were not fetched (raise --limit or shorten --since)\n";
    return {};
  }

  // The first window is continued like any other that comes back full, then polling goes on from its end.
  FollowCursor cursor(unixNanos(firstStart), opts.limit);
  // With the limit at 100, a first window of 40 lines moves the cursor to firstEnd; one of 100
  // lines leaves it at the last line's stamp, and followLogs fetches the rest before it waits for
  // a tick.
  printer->print(cursor.advance(std::move(*first), unixNanos(firstEnd)), io.out);
  io.out.flush();
  StopTicker ticker(kFollowPeriod, io.clock, stop);
  return followLogs(cursor, unixNanos(firstEnd), ticker, poll, *printer, io, stop);
}

void registerLogsCommands(cli::Command& root) {
  auto& logs = root.addCommand("logs", "Query Loki for pod logs");
  logs.longDescription = kLogsLong;
  logs.args = cli::ArgRule::any();
  auto opts = std::make_shared<LogsOptions>();
  auto& flags = logs.flags();
  flags.addString("namespace", &opts->namespaceName, opts->namespaceName, "Kubernetes namespace")
      .withShorthand('n');
  flags.addString("pod", &opts->pod, opts->pod, "Pod name or regex (e.g. kube-slot-.*)").withShorthand('p');
  flags.addString("container", &opts->container, opts->container, "Container name").withShorthand('c');
  flags.addString("since", &opts->since, opts->since, "How far back to fetch logs (e.g. 15m, 1h, 2h30m)");
  flags.addInt("limit", &opts->limit, opts->limit, "Maximum number of log lines to return");
  flags.addString("grep", &opts->grep, opts->grep, "Regex filter applied to log lines");
  flags.addBool("follow", &opts->follow, opts->follow, "Stream new log lines every 2s until Ctrl-C")
      .withShorthand('f');
  // The default comes from the deployment settings, as LogsOptions itself leaves this address
  // empty.
  flags.addString("loki-url", &opts->lokiUrl, deploymentSettings().lokiUrl, "Loki base URL");
  // The captured shared pointer keeps the options that the flags write into alive until the action
  // runs.
  logs.action = [opts](const std::vector<std::string>&, Io& io) { return runLogs(*opts, io); };
}

}  // namespace korva::cluster
