// Pod logs from Loki, once or following.
#pragma once

#include <string>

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

void registerLogsCommands(cli::Command& root);

}  // namespace korva::cluster
