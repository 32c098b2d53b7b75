#include "forgejo/ci_workflow.h"

#include <memory>

#include "cli/command.h"
#include "forgejo/group.h"
#include "forgejo/shared_flags.h"

namespace korva::forgejo {

namespace {

constexpr const char* kRunLong = R"(Trigger a workflow_dispatch event for a workflow.

The workflow argument is the filename of the workflow (e.g. deploy.yml).

Examples:
  korva ci workflow run deploy.yml
  korva ci workflow run deploy.yml --ref my-feature)";

void registerList(cli::Command& workflow) {
  auto& cmd = workflow.addCommand("list", "List all workflows in the repo");
  cmd.args = cli::ArgRule::any();
  auto opts = std::make_shared<WorkflowListOptions>();
  addHostFlag(cmd.flags(), &opts->host);
  addFixedRepoFlag(cmd.flags(), &opts->repo);
  cmd.action = cli::notImplemented(opts);
}

void registerRun(cli::Command& workflow) {
  auto& cmd = workflow.addCommand("run <workflow-file>", "Dispatch a workflow_dispatch event");
  cmd.longDescription = kRunLong;
  cmd.args = cli::ArgRule::exactly(1);
  auto opts = std::make_shared<WorkflowRunOptions>();
  auto& flags = cmd.flags();
  addHostFlag(flags, &opts->host);
  addFixedRepoFlag(flags, &opts->repo);
  flags.addString("ref", &opts->ref, "main", "git ref (branch, tag, or SHA) to run the workflow on");
  cmd.action = cli::notImplemented(opts);
}

}  // namespace

void registerCiWorkflowCommands(cli::Command& root) {
  auto& workflow = ciGroupOrRoot(root).addCommand("workflow", "Manage Forgejo Actions workflows");
  registerList(workflow);
  registerRun(workflow);
}

}  // namespace korva::forgejo
