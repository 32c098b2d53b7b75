// Matrix room commands on the root: `matrix-send`, `matrix-read` and `matrix-rooms`.
#pragma once

#include <ostream>
#include <string>

#include "base/environment.h"
#include "base/error.h"
#include "base/io.h"
#include "core/settings.h"

namespace korva::cli {
class Command;
}

namespace korva::matrix {

struct MatrixSendOptions {
  std::string homeserver = deploymentSettings().matrixHomeserverUrl;
  std::string body;
  bool readStdin = false;
};

struct MatrixReadOptions {
  std::string homeserver = deploymentSettings().matrixHomeserverUrl;
  int limit = 50;
};

struct MatrixRoomsOptions {
  std::string homeserver = deploymentSettings().matrixHomeserverUrl;
};

// `matrix-send <room>`: sends --body (or all of standard input with --stdin) as a text message and
// prints the new event's ID. A room alias is resolved to its room ID first.
Status runMatrixSend(const MatrixSendOptions& opts, const std::string& room, Io& io);

// `matrix-read <room>`: prints the room's last --limit events that are messages, oldest first, as
// "[15:04:05] <sender>: <body>" in the local time zone. A room alias is resolved to its room ID first.
Status runMatrixRead(const MatrixReadOptions& opts, const std::string& room, Io& io);

// `matrix-rooms`: lists the joined rooms through matrixListRoomsTo on standard output.
Status runMatrixRooms(const MatrixRoomsOptions& opts, Io& io);

// Writes one line per joined room, in the homeserver's order: "<room ID>  <name>", or the ID alone when
// the room's name cannot be read. The name lookups run side by side, each within its own time limit.
Status matrixListRoomsTo(std::ostream& out, const Environment& env, const std::string& homeserver,
                         const std::string& token);

// Creates the `matrix` group and attaches the room commands to the root.
void registerMatrixCommands(cli::Command& root);

}  // namespace korva::matrix
