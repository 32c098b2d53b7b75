#include "cluster/logs.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "build_config.h"
#include "cli/command.h"
#include "cluster/log_follow.h"
#include "cluster/log_printer.h"
#include "cluster/log_query.h"
#include "cluster/loki.h"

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

}  // namespace

Status runLogs(const LogsOptions& opts, Io& io) {
  auto query = buildLogQuery(opts);
  if (!query) return fail(query.error());
  auto since = parseSinceDuration(opts.since);
  if (!since) return fail(since.error());
  auto printer = LinePrinter::make(opts.grep);
  if (!printer) return fail(printer.error());

  auto poll = [&](Clock::TimePoint start, Clock::TimePoint end) {
    return lokiQueryRange(io.env, opts.lokiUrl, *query, start, opts.limit, end);
  };
  Clock::TimePoint firstEnd = io.clock.now();
  auto first = poll(firstEnd - std::chrono::duration_cast<Clock::TimePoint::duration>(*since), firstEnd);
  if (!first) return fail(first.error());
  if (first->empty() && !opts.follow) {
    io.out << "No logs found.\n";
    return {};
  }
  printer->print(*first, io.out);
  if (!opts.follow) return {};
  io.out.flush();

  // Polling goes on from the first query's end, so nothing stamped while its lines were printed is missed.
  FollowCursor cursor(unixNanos(firstEnd), opts.limit);
  SignalTicker ticker(kFollowPeriod, io.clock);
  return followLogs(cursor, ticker, poll, *printer, io);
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
  flags.addString("loki-url", &opts->lokiUrl, buildConfig::lokiUrl, "Loki base URL");
  logs.action = [opts](const std::vector<std::string>&, Io& io) { return runLogs(*opts, io); };
}

}  // namespace korva::cluster
