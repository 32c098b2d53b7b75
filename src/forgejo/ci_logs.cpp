#include "forgejo/ci_logs.h"

#include <memory>

#include "cli/command.h"
#include "forgejo/shared_flags.h"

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

}  // namespace

void registerCiLogsCommands(cli::Command& root) {
  auto& ci = root.addCommand("ci", "Interact with Forgejo Actions CI");

  auto& cmd = ci.addCommand("logs", "View Forgejo Actions run/task logs");
  cmd.longDescription = kLogsLong;
  cmd.args = cli::ArgRule::any();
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
  cmd.action = cli::notImplemented(opts);
}

}  // namespace korva::forgejo
