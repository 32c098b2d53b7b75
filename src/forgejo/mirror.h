// `forgejo mirror-repo`: a Forgejo pull mirror of an external git repository.
#pragma once

#include <string>

namespace korva::cli {
class Command;
}

namespace korva::forgejo {

struct MirrorRepoOptions {
  std::string host;
  std::string owner;
  std::string name;
  bool privateRepo = false;
  std::string mirrorInterval;
};

// Attaches `mirror-repo` to the `forgejo` group.
void registerForgejoMirrorCommands(cli::Command& root);

}  // namespace korva::forgejo
