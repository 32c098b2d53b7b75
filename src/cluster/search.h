// Full-text search of the cluster's Typesense collections.
#pragma once

#include <string>

namespace korva::cli {
class Command;
}

namespace korva::cluster {

struct SearchOptions {
  std::string host;
  int perPage = 10;
  bool forgejo = false;
  bool jellyfin = false;
  bool abs = false;
};

void registerSearchCommands(cli::Command& root);

}  // namespace korva::cluster
