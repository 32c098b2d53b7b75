// Code search through Sourcebot: the indexed repositories and Zoekt queries across them.
#pragma once

#include <string>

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

void registerCodesearchCommands(cli::Command& root);

}  // namespace korva::cluster
