// `ci logs`: Forgejo Actions runs and tasks, and task logs read from the Forgejo pod.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/io.h"

namespace korva::cli {
class Command;
}

namespace korva::forgejo {

struct CiLogsOptions {
  std::string host;
  std::string repo;
  std::string kubeNamespace;
  std::string deployment;
  std::string container;
  std::string logPrefix;
  int pr = 0;
  std::string branch;
  std::int64_t run = 0;
  std::int64_t task = 0;
  bool logs = false;
};

// Lists runs (of a pull request, a branch or "main"), the tasks of one run, or prints task logs.
Status runCiLogs(const CiLogsOptions& opts, Io& io);

// Creates the `ci` group on the root and its `logs` command.
void registerCiLogsCommands(cli::Command& root);

}  // namespace korva::forgejo
