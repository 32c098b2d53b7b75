// A task's log, read out of the Forgejo pod's log storage with `kubectl exec … cat` and decompressed
// with `zstd`.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace korva::forgejo {

struct podLocation {
  std::string kubeNamespace;
  std::string deployment;
  std::string container;
  std::string logPrefix;
};

// The decompressed log of the task. kubectl's own complaints go to the program's standard error.
Result<std::string> fetchTaskLogs(const podLocation& pod, std::int64_t taskId, const std::string& repo);

}  // namespace korva::forgejo
