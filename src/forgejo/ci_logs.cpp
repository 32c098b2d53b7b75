/*
 * Turns one set of flags into one of three results: the log of a single task, the tasks or logs of
 * one run, or a table of runs. The command's action passes the parsed options to runCiLogs, which
 * resolves the token, builds the API client and picks the path. Run and task records come through
 * that client, while log text comes from the pod through fetchTaskLogs, which takes neither client
 * nor token. Results go to io.out; when a whole run is printed, a failed log is noted on io.err.
 */
#include "forgejo/ci_logs.h"

#include <fmt/format.h>

#include <memory>

#include "base/strings.h"
#include "cli/command.h"
#include "core/credentials.h"
#include "core/forgejo_client.h"
#include "forgejo/ci_api.h"
#include "forgejo/ci_tables.h"
#include "forgejo/shared_flags.h"
#include "forgejo/task_logs.h"

namespace korva::forgejo {

namespace {

constexpr const char* kLogsLong = R"(View CI run and task logs from Forgejo Actions.
Token is read from the tea config file or $FORGEJO_TOKEN.
kubectl context must have access to the Forgejo pod.

Examples:
  # List runs for a pull request
  korva ci logs --pr 42

  # List push-event runs for a branch
  korva ci logs --branch my-feature

  # List the tasks of run 862
  korva ci logs --run 862

  # Print the logs of all tasks of run 862
  korva ci logs --run 862 --logs

  # Print the logs of one task
  korva ci logs --task 1326 --logs)";

// The initialiser is positional, so the order here has to follow the members of podLocation.
podLocation podOf(const CiLogsOptions& opts) {
  return {opts.kubeNamespace, opts.deployment, opts.container, opts.logPrefix};
}

// Every task of the run under its own heading; a task whose log cannot be read is reported and skipped.
void printRunLogs(const CiLogsOptions& opts, const std::vector<ciTask>& tasks, Io& io) {
  for (const auto& task : tasks) {
    io.out << fmt::format("=== Task {}: {} [{}] ===\n", task.ID, visibleLine(task.Name),
                          visibleLine(task.Status));
    // Puts the heading out before the fetch starts, and before an error for this task is written
    // to io.err, which is a separate stream.
    io.out.flush();
    auto log = fetchTaskLogs(podOf(opts), task.ID, opts.repo);
    if (!log) {
      io.err << fmt::format("  error fetching logs: {}\n", log.error().message());
      continue;
    }
    io.out << visibleBody(*log) << '\n';
  }
}

Status listRunTasks(const CiLogsOptions& opts, const ciLogsClient& client, Io& io) {
  auto tasks = tasksForRun(client, opts.run);
  if (!tasks) return fail(wrap(tasks.error(), "fetching tasks"));
  if (tasks->empty()) {
    io.out << fmt::format("no tasks found for run {}\n", opts.run);
    return {};
  }
  if (opts.logs) {
    printRunLogs(opts, *tasks, io);
    return {};
  }
  // The heading is optional: if this second lookup fails, its error is dropped and the tasks
  // already fetched are still printed.
  if (auto run = runByIndex(client, opts.run))
    io.out << fmt::format("Run {}: {} [{}] {}\n\n", run->IndexInRepo, visibleLine(run->Status),
                          visibleLine(run->PrettyRef), visibleLine(run->Title));
  printTaskList(io.out, *tasks);
  io.out << fmt::format("\nUse --run {} --logs to print all logs, or --task <TASK_ID> --logs for one task.\n",
                        opts.run);
  return {};
}

Status listRuns(const CiLogsOptions& opts, const ciLogsClient& client, const std::string& branch, Io& io) {
  Result<std::vector<workflowRun>> runs;
  // runCiLogs applies the same test, so for a pull request branch already holds --branch or,
  // failing that, the head branch looked up there.
  if (opts.pr > 0) {
    io.out << fmt::format("PR #{} → branch: {}\n\n", opts.pr, branch);
    runs = runsForPR(client, opts.pr, branch);
  } else {
    runs = runsForBranch(client, branch.empty() ? "main" : branch);
  }
  if (!runs) return fail(wrap(runs.error(), "fetching runs"));
  if (runs->empty()) {
    io.out << "no runs found\n";
    return {};
  }
  printRuns(io.out, *runs);
  io.out << "\nUse --run <INDEX> to list tasks, or --run <INDEX> --logs to print logs.\n";
  return {};
}

}  // namespace

Status runCiLogs(const CiLogsOptions& opts, Io& io) {
  auto token = resolveToken(io.env, opts.host, &io.err);
  if (!token) return fail(token.error());
  ciLogsClient client(io.env, opts.host, opts.repo, *token);

  // Both flags are needed for this path, which then wins over --run, --pr and --branch. The token
  // is resolved before it, so a failed token lookup stops a single-task log too.
  if (opts.task != 0 && opts.logs) {
    auto log = fetchTaskLogs(podOf(opts), opts.task, opts.repo);
    if (!log) return fail(log.error());
    io.out << visibleBody(*log);
    return {};
  }

  std::string branch = opts.branch;
  // An explicit --branch spares the pull-request lookup and is used as that request's branch.
  if (opts.pr > 0 && branch.empty()) {
    auto head = prBranch(client, opts.pr);
    if (!head) return fail(wrap(head.error(), "fetching PR"));
    branch = *head;
  }
  if (opts.run != 0) return listRunTasks(opts, client, io);
  return listRuns(opts, client, branch, io);
}

// The status and workflow commands look for the `ci` group when they are registered, so this has
// to run before them if they are to sit under it.
void registerCiLogsCommands(cli::Command& root) {
  auto& ci = root.addCommand("ci", "Interact with Forgejo Actions CI");

  auto& cmd = ci.addCommand("logs", "View Forgejo Actions run/task logs");
  cmd.longDescription = kLogsLong;
  cmd.args = cli::ArgRule::any();
  // The flags write into this object through raw pointers and the action reads it later; the
  // shared_ptr copy held by the action keeps it alive after this function returns.
  auto opts = std::make_shared<CiLogsOptions>();
  auto& flags = cmd.flags();
  addHostFlag(flags, &opts->host);
  addFixedRepoFlag(flags, &opts->repo);
  flags.addString("namespace", &opts->kubeNamespace, "dev", "Kubernetes namespace of the Forgejo pod");
  flags.addString("deployment", &opts->deployment, "forgejo", "Deployment name for kubectl exec");
  flags.addString("container", &opts->container, "forgejo", "Container name inside the pod");
  flags.addString("log-prefix", &opts->logPrefix, "/data/gitea/actions_log",
                  "path prefix in pod where action logs are stored");
  flags.addInt("pr", &opts->pr, 0, "PR number");
  flags.addString("branch", &opts->branch, "", "branch name (push-event runs only)");
  flags.addInt64("run", &opts->run, 0, "run index (user-visible number)");
  flags.addInt64("task", &opts->task, 0, "task (job) ID");
  flags.addBool("logs", &opts->logs, false, "fetch and print logs for selected task(s)");
  cmd.action = [opts](const std::vector<std::string>&, Io& io) { return runCiLogs(*opts, io); };
}

}  // namespace korva::forgejo
