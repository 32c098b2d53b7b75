#include "matrix/rooms.h"

#include <memory>
#include <string>
#include <vector>

#include "cli/command.h"
#include "matrix/group.h"

namespace korva::matrix {

namespace {

constexpr const char* kTokenOrder = R"(Token resolution order:
  1. MATRIX_TOKEN environment variable
  2. credentials.json entry of the current slot
  3. MATRIX_BOT_TOKEN environment variable (legacy))";

constexpr const char* kSendPurpose = R"(Send a text message to a Matrix room via the Client-Server API.

The room is an internal room ID (!roomid:server) or a room alias (#alias:server).)";

constexpr const char* kSendExamples = R"(Examples:
  korva matrix-send '!abc123:korva.internal' --body "Build finished"
  echo "multi-line report" | korva matrix-send '#ops:korva.internal' --stdin)";

constexpr const char* kReadPurpose =
    "Fetch and print recent messages from a Matrix room in chronological order.";

constexpr const char* kReadExamples = R"(Example:
  korva matrix-read '!abc123:korva.internal' --limit 100)";

constexpr const char* kRoomsPurpose = "List all joined Matrix rooms, with room names where available.";

constexpr const char* kRoomsExamples = R"(Example:
  korva matrix-rooms --homeserver https://matrix.korva.internal)";

std::string longHelp(const char* purpose, const char* examples) {
  return std::string(purpose) + "\n\n" + kTokenOrder + "\n\n" + examples;
}

void addHomeserverFlag(cli::FlagSet& flags, std::string& homeserver) {
  flags.addString("homeserver", &homeserver, homeserver, "Matrix homeserver base URL");
}

void registerSend(cli::Command& root) {
  auto& cmd = root.addCommand("matrix-send <room-id>", "Send a message to a Matrix room");
  cmd.longDescription = longHelp(kSendPurpose, kSendExamples);
  cmd.args = cli::ArgRule::exactly(1);
  auto opts = std::make_shared<MatrixSendOptions>();
  auto& flags = cmd.flags();
  addHomeserverFlag(flags, opts->homeserver);
  flags.addString("body", &opts->body, opts->body, "message body text");
  flags.addBool("stdin", &opts->readStdin, opts->readStdin, "read message body from stdin");
  cmd.action = cli::notImplemented(opts);
}

void registerRead(cli::Command& root) {
  auto& cmd = root.addCommand("matrix-read <room-id>", "Read recent messages from a Matrix room");
  cmd.longDescription = longHelp(kReadPurpose, kReadExamples);
  cmd.args = cli::ArgRule::exactly(1);
  auto opts = std::make_shared<MatrixReadOptions>();
  auto& flags = cmd.flags();
  addHomeserverFlag(flags, opts->homeserver);
  flags.addInt("limit", &opts->limit, opts->limit, "number of messages to fetch");
  cmd.action = cli::notImplemented(opts);
}

void registerRooms(cli::Command& root) {
  auto& cmd = root.addCommand("matrix-rooms", "List Matrix rooms the bot has joined");
  cmd.longDescription = longHelp(kRoomsPurpose, kRoomsExamples);
  cmd.args = cli::ArgRule::none();
  auto opts = std::make_shared<MatrixRoomsOptions>();
  addHomeserverFlag(cmd.flags(), opts->homeserver);
  cmd.action = cli::notImplemented(opts);
}

}  // namespace

void registerMatrixCommands(cli::Command& root) {
  matrixGroup(root);
  registerSend(root);
  registerRead(root);
  registerRooms(root);
}

}  // namespace korva::matrix
