#include "cluster/logs.h"

#include <memory>
#include <string>
#include <vector>

#include "build_config.h"
#include "cli/command.h"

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

}  // namespace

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
  logs.action = cli::notImplemented(opts);
}

}  // namespace korva::cluster
