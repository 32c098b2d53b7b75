// `ci workflow list` and `ci workflow run`: the workflow files of a repository and manual dispatch.
#pragma once

#include <string>
#include <vector>

#include "base/environment.h"
#include "base/error.h"
#include "base/io.h"
#include "core/forgejo_client.h"
#include "forgejo/ci_records.h"

namespace korva::cli {
class Command;
}

namespace korva::forgejo {

struct WorkflowListOptions {
  std::string host;
  std::string repo;
};

struct WorkflowRunOptions {
  std::string host;
  std::string repo;
  std::string ref;
};

// Every entry of the repository's .forgejo/workflows directory.
Result<std::vector<workflowFile>> listWorkflows(const ciLogsClient& client);

// The Forgejo host (bare name), repository and token a dispatch goes to.
struct workflowTarget {
  std::string host;
  std::string repo;
  std::string token;
};

// Asks Forgejo for a workflow_dispatch run of the workflow file (escaped as one path segment) on the
// ref, with no time limit; a status of 400 or more fails with "HTTP %d: %s" (the body as received).
Status dispatchWorkflow(const Environment& env, const workflowTarget& target, const std::string& workflowFile,
                        const std::string& ref);

Status runWorkflowList(const WorkflowListOptions& opts, Io& io);
Status runWorkflowRun(const WorkflowRunOptions& opts, const std::string& workflowFile, Io& io);

// Attaches the `workflow` group to the `ci` group (or to the root when there is no such group).
void registerCiWorkflowCommands(cli::Command& root);

}  // namespace korva::forgejo
