// Code search through Sourcebot: the indexed repositories and Zoekt queries across them.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/io.h"

namespace korva::cli {
class Command;
}

namespace korva::cluster {

// The `codesearch` group's persistent flag, shared by both commands.
struct CodesearchOptions {
  std::string host;
};

struct CodesearchSearchOptions {
  int matches = 5;
  int context = 0;
  int files = 10;
  bool stats = false;
};

// `codesearch repos`: one line per indexed repository, its name padded to 50 characters, then its URL.
Status runCodesearchRepos(const CodesearchOptions& opts, Io& io);
// `codesearch search <query>`: the matching files with their matching chunks, and optionally statistics.
Status runCodesearchSearch(const CodesearchOptions& groupOpts, const CodesearchSearchOptions& opts,
                           const std::vector<std::string>& args, Io& io);

void registerCodesearchCommands(cli::Command& root);

}  // namespace korva::cluster
