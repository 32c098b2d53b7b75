// Agent artifacts stored as rows of the shared `artifacts` table through the quillfs mount.
#pragma once

#include <string>

namespace korva::cli {
class Command;
}

namespace korva::cluster {

struct ArtifactSaveOptions {
  std::string title;
  std::string type = "note";
  std::string tags;
  std::string slot;
  std::string session;
  std::string quillfsMount = "/quillfs";
};

void registerArtifactCommands(cli::Command& root);

}  // namespace korva::cluster
