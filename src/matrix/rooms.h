// Matrix room commands on the root: `matrix-send`, `matrix-read` and `matrix-rooms`.
#pragma once

#include <string>

#include "build_config.h"

namespace korva::cli {
class Command;
}

namespace korva::matrix {

struct MatrixSendOptions {
  std::string homeserver = buildConfig::matrixHomeserverUrl;
  std::string body;
  bool readStdin = false;
};

struct MatrixReadOptions {
  std::string homeserver = buildConfig::matrixHomeserverUrl;
  int limit = 50;
};

struct MatrixRoomsOptions {
  std::string homeserver = buildConfig::matrixHomeserverUrl;
};

// Creates the `matrix` group and attaches the room commands to the root.
void registerMatrixCommands(cli::Command& root);

}  // namespace korva::matrix
