/*
 * Implements the commands that send a message to a Matrix room, print a room's recent messages and
 * list the joined rooms. Each register function binds flags to an options object and sets an
 * action that calls the matching run function. The run functions follow one path: resolve the
 * token, build the target, turn an alias into a room ID where a room is given, then make the
 * request. Senders, message texts, room IDs and room names pass through visibleLine or
 * visibleRecord before they are printed.
 */
#include "matrix/rooms.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "base/input.h"
#include "base/output.h"
#include "base/strings.h"
#include "base/time.h"
#include "cli/command.h"
#include "core/credentials.h"
#include "matrix/group.h"
#include "matrix/room_api.h"
#include "matrix/room_list.h"
#include "net/url.h"

namespace korva::matrix {

namespace {

// Appears in the help of all three commands and has to be kept in step with resolveMatrixToken,
// which does the resolving.
constexpr const char* kTokenOrder = R"(Token resolution order:
  1. MATRIX_TOKEN environment variable
  2. credentials.json entry of the current slot
  3. MATRIX_BOT_TOKEN environment variable (legacy))";

constexpr const char* kSendPurpose = R"(Send a text message to a Matrix room via the Client-Server API.

The room is an internal room ID (!roomid:server) or a room alias (#alias:server);
an alias is resolved to its room ID through the room directory first.)";

constexpr const char* kSendExamples = R"(Examples:
  korva matrix-send '!abc123:korva.internal' --body "Build finished"
  echo "multi-line report" | korva matrix-send '#ops:korva.internal' --stdin)";

constexpr const char* kReadPurpose =
    R"(Fetch and print recent messages from a Matrix room in chronological order.

The room is an internal room ID (!roomid:server) or a room alias (#alias:server);
an alias is resolved to its room ID through the room directory first.)";

constexpr const char* kReadExamples = R"(Example:
  korva matrix-read '!abc123:korva.internal' --limit 100)";

constexpr const char* kRoomsPurpose = "List all joined Matrix rooms, with room names where available.";

constexpr const char* kRoomsExamples = R"(Example:
  korva matrix-rooms --homeserver https://matrix.korva.internal)";

std::string longHelp(const char* purpose, const char* examples) {
  // The first operand must be a std::string, since + cannot join two character pointers.
  return std::string(purpose) + "\n\n" + kTokenOrder + "\n\n" + examples;
}

// homeserver is both the default and the place the parsed value goes, so it must live as long as
// the flags are used. The callers pass a member of the options object that their action keeps
// alive.
void addHomeserverFlag(cli::FlagSet& flags, std::string& homeserver) {
  flags.addString("homeserver", &homeserver, homeserver, "Matrix homeserver base URL")
      .withConversion(serviceBaseUrl);
}

struct messageContent {
  std::string Body{};
};
void readJson(json::Reader& reader, messageContent& content) { reader.field("body", content.Body); }

// The message text: --body, or all of standard input, unchanged, with --stdin (never both).
Result<std::string> messageBody(const MatrixSendOptions& opts, std::istream& in) {
  if (!opts.readStdin) return opts.body;
  // An empty --body counts as not given, so it can stand beside --stdin without an error.
  if (!opts.body.empty()) return failf("--body and --stdin are mutually exclusive");
  return readAllStdin(in);
}

// Transaction IDs are the send time in nanoseconds, so two sends never share one.
std::string transactionId(const Clock& clock) {
  // The cast fixes the unit whatever the clock's own tick is: one second after the epoch gives
  // "1000000000".
  auto sinceEpoch = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now().time_since_epoch());
  return std::to_string(sinceEpoch.count());
}

// The moment an event was sent, in the machine's local zone. Every count of milliseconds is a moment, as
// with Go's time.UnixMilli; a time point in nanoseconds would overflow about 292 years from 1970.
Timestamp sentAt(std::int64_t ms) {
  std::int64_t seconds = ms / 1000, millis = ms % 1000;
  // Division rounds toward zero, so moments before 1970 need a correction to keep the fraction
  // between 0 and 999. For -1 ms it starts with 0 s and -1 ms and ends with -1 s and 999 ms, that
  // is 999,000,000 ns, which still fits 32 bits.
  if (millis < 0) --seconds, millis += 1000;
  Timestamp sent{.utcSeconds = std::chrono::sys_seconds{std::chrono::seconds{seconds}},
                 .nanos = static_cast<std::int32_t>(millis * 1'000'000)};
  const std::time_t at = seconds;
  std::tm fields{};
  // The offset is looked up for the moment of the event, so a message sent under summer time shows
  // the hour of that time. If the moment cannot be converted, the offset keeps its default.
  if (localtime_r(&at, &fields)) sent.offsetSeconds = static_cast<std::int32_t>(fields.tm_gmtoff);
  return sent;
}

// "[15:04:05] sender: body" for a message event, in the machine's local time; nothing for other events
// and for messages whose content does not decode.
void printMessage(std::ostream& out, const roomEvent& event) {
  // Joins, topic changes and other events share the history with messages, so fewer lines than
  // --limit can appear.
  if (event.Type != "m.room.message") return;
  messageContent content;
  if (!json::decode(event.Content.bytes(), content)) return;
  out << fmt::format("[{}] {}: {}\n", formatTime(sentAt(event.OriginServerTs), "15:04:05"),
                     visibleLine(event.Sender), visibleRecord(content.Body));
}

void registerSend(cli::Command& root) {
  auto& cmd = root.addCommand("matrix-send <room-id>", "Send a message to a Matrix room");
  cmd.longDescription = longHelp(kSendPurpose, kSendExamples);
  // Requiring exactly one argument is what makes args[0] in the action valid.
  cmd.args = cli::ArgRule::exactly(1);
  // Held by shared pointer because the flags and the action use it after this function has
  // returned.
  auto opts = std::make_shared<MatrixSendOptions>();
  auto& flags = cmd.flags();
  addHomeserverFlag(flags, opts->homeserver);
  flags.addString("body", &opts->body, opts->body, "message body text");
  flags.addBool("stdin", &opts->readStdin, opts->readStdin, "read message body from stdin");
  cmd.action = [opts](const std::vector<std::string>& args, Io& io) {
    return runMatrixSend(*opts, args[0], io);
  };
}

void registerRead(cli::Command& root) {
  auto& cmd = root.addCommand("matrix-read <room-id>", "Read recent messages from a Matrix room");
  cmd.longDescription = longHelp(kReadPurpose, kReadExamples);
  cmd.args = cli::ArgRule::exactly(1);
  auto opts = std::make_shared<MatrixReadOptions>();
  auto& flags = cmd.flags();
  addHomeserverFlag(flags, opts->homeserver);
  flags.addInt("limit", &opts->limit, opts->limit, "number of messages to fetch");
  cmd.action = [opts](const std::vector<std::string>& args, Io& io) {
    return runMatrixRead(*opts, args[0], io);
  };
}

void registerRooms(cli::Command& root) {
  auto& cmd = root.addCommand("matrix-rooms", "List Matrix rooms the bot has joined");
  cmd.longDescription = longHelp(kRoomsPurpose, kRoomsExamples);
  cmd.args = cli::ArgRule::none();
  auto opts = std::make_shared<MatrixRoomsOptions>();
  addHomeserverFlag(cmd.flags(), opts->homeserver);
  cmd.action = [opts](const std::vector<std::string>&, Io& io) { return runMatrixRooms(*opts, io); };
}

}  // namespace

Status runMatrixSend(const MatrixSendOptions& opts, const std::string& room, Io& io) {
  auto body = messageBody(opts, io.in);
  if (!body) return fail(body.error());
  // Tested ahead of the token and the network, so a missing --body or empty standard input ends
  // the command before anything is sent.
  if (body->empty()) return failf("message body is empty; use --body or --stdin");
  auto token = resolveMatrixToken(io.env, &io.err);
  if (!token) return fail(token.error());
  auto target = newMatrixTarget(opts.homeserver, *token);
  // The send path takes a room ID, so an alias costs one more request here, and a failed lookup
  // means no message goes out.
  auto roomId = resolveRoom(io.env, target, room);
  if (!roomId) return fail(roomId.error());
  auto eventId = sendTextMessage(io.env, target, *roomId, *body, transactionId(io.clock));
  if (!eventId) return fail(eventId.error());
  // The event ID is the only thing written to standard output here, so a script can capture it
  // directly.
  io.out << *eventId << '\n';
  return {};
}

Status runMatrixRead(const MatrixReadOptions& opts, const std::string& room, Io& io) {
  auto token = resolveMatrixToken(io.env, &io.err);
  if (!token) return fail(token.error());
  auto target = newMatrixTarget(opts.homeserver, *token);
  auto roomId = resolveRoom(io.env, target, room);
  if (!roomId) return fail(roomId.error());
  auto events = fetchRecentEvents(io.env, target, *roomId, opts.limit);
  if (!events) return fail(events.error());
  // The events arrive newest first; walking them backwards prints them in the order they were
  // sent, so 3, 2, 1 comes out as 1, 2, 3.
  std::for_each(events->rbegin(), events->rend(),
                [&](const roomEvent& event) { printMessage(io.out, event); });
  return {};
}

Status runMatrixRooms(const MatrixRoomsOptions& opts, Io& io) {
  auto token = resolveMatrixToken(io.env, &io.err);
  if (!token) return fail(token.error());
  return matrixListRoomsTo(io.out, io.env, opts.homeserver, *token);
}

// Takes a token that is already resolved and any output stream, so it needs no Io.
Status matrixListRoomsTo(std::ostream& out, const Environment& env, const std::string& homeserver,
                         const std::string& token) {
  auto target = newMatrixTarget(homeserver, token);
  auto rooms = fetchJoinedRooms(env, target);
  if (!rooms) return fail(rooms.error());
  // The callback runs on this thread and in the order of the rooms, so writing to out needs no
  // lock although the names are fetched in parallel.
  forEachRoomName(env, target, *rooms, [&](const std::string& room, const std::string& name) {
    // An empty name stands for a nameless room and for a failed lookup alike; the line then holds
    // the ID alone, where a named room gives "!abc:example.org  Ops".
    out << (name.empty() ? visibleLine(room) + "\n"
                         : fmt::format("{}  {}\n", visibleLine(room), visibleLine(name)));
  });
  return {};
}

void registerMatrixCommands(cli::Command& root) {
  // The returned group is not used here: the three commands are added to root itself, which is why
  // they are called as "matrix-send" and not "matrix send".
  matrixGroup(root);
  registerSend(root);
  registerRead(root);
  registerRooms(root);
}

}  // namespace korva::matrix
