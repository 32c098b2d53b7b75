// Pod logs from Loki, once or following.
#pragma once

#include <string>

#include "base/error.h"
#include "base/io.h"

namespace korva::cli {
class Command;
}

namespace korva::cluster {

struct LogsOptions {
  std::string namespaceName;
  std::string pod;
  std::string container;
  std::string since = "15m";
  int limit = 100;
  std::string grep;
  bool follow = false;
  std::string lokiUrl;
};

// `logs`: prints the lines of the last --since, then with --follow polls for newer ones every 2 s
// until SIGINT or SIGTERM.
Status runLogs(const LogsOptions& opts, Io& io);

void registerLogsCommands(cli::Command& root);

}  // namespace korva::cluster
