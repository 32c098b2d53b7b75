// `ci workflow list` and `ci workflow run`: the workflow files of a repository and manual dispatch.
#pragma once

#include <string>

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

// Attaches the `workflow` group to the `ci` group (or to the root when there is no such group).
void registerCiWorkflowCommands(cli::Command& root);

}  // namespace korva::forgejo
