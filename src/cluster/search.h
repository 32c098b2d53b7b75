// Full-text search of the cluster's Typesense collections.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/io.h"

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

// `search <query>`: searches the selected collections in table order and prints each one's hits.
Status runSearch(const SearchOptions& opts, const std::vector<std::string>& args, Io& io);

void registerSearchCommands(cli::Command& root);

}  // namespace korva::cluster
