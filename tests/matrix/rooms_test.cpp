/*
 * Runs the send, read and rooms commands against an in-process fake homeserver and checks both
 * ends: the exact requests that arrive and the exact text that is printed. The fixture supplies a
 * token through the environment, a clock set to a fixed instant and one joined room, so a plain
 * call succeeds and each test changes just the condition it is about. Errors come back as a status
 * whose message is compared, while standard output must stay free of partial results.
 */
#include "matrix/rooms.h"

#include <gtest/gtest.h>

#include <ctime>
#include <limits>
#include <nlohmann/json.hpp>

#include "support/fake_matrix.h"
#include "support/io_capture.h"
#include "support/scoped_time_zone.h"

namespace korva::matrix {
namespace {

using testing::CapturedIo;
using testing::FakeMatrix;
using testing::jsonResponse;

constexpr const char* kOps = "!ops:korva.internal";
constexpr const char* kAlice = "@alice:korva.internal";
// 2023-11-14T22:13:20.123456789Z
const Clock::TimePoint kNow{std::chrono::nanoseconds(1700000000123456789)};

class MatrixRoomCommands : public ::testing::Test {
 protected:
  MatrixRoomCommands() {
    io.env.set("MATRIX_TOKEN", FakeMatrix::kDefaultToken);
    // Moves the fake clock by the distance from the epoch, which lands it on kNow as long as
    // nothing has advanced it before.
    io.clock.advance(kNow.time_since_epoch());
    matrix.joinRoom(kOps);
  }

  // Builds the content object of a room message. Going through the JSON library keeps quotes and
  // newlines in the body properly escaped.
  std::string message(const std::string& body, const std::string& msgtype = "m.text") {
    return nlohmann::json{{"msgtype", msgtype}, {"body", body}}.dump();
  }

  FakeMatrix matrix;
  CapturedIo io;
};

TEST_F(MatrixRoomCommands, SendPutsOneTextMessageUnderANanosecondTransaction) {
  ASSERT_TRUE(runMatrixSend({matrix.url() + "//", "Build <done> & green", false}, kOps, io.io));
  auto sent = matrix.sentMessages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].roomId, kOps);
  EXPECT_EQ(sent[0].transactionId, "1700000000123456789");
  EXPECT_EQ(sent[0].contentJson, R"({"body":"Build \u003cdone\u003e \u0026 green","msgtype":"m.text"})");
  auto request = matrix.requests().back();
  EXPECT_EQ(request.rawPath,
            "/_matrix/client/v3/rooms/%21ops:korva.internal/send/m.room.message/1700000000123456789");
  EXPECT_EQ(request.headers.get("Authorization"), "Bearer matrix-token");
  EXPECT_EQ(request.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(io.out.str(), "$event1\n");

  // Matrix treats a repeated transaction id from the same client as a resend of the same event.
  // One nanosecond is enough to move the id from ...789 to ...790, so the second call creates a
  // second event.
  io.clock.advance(std::chrono::nanoseconds(1));
  ASSERT_TRUE(runMatrixSend({matrix.url(), "again", false}, kOps, io.io));
  ASSERT_EQ(matrix.sentMessages().size(), 2u) << "a new transaction is a new event";
  EXPECT_EQ(matrix.sentMessages()[1].transactionId, "1700000000123456790");
}

// The final newline is part of the body too: input is neither trimmed nor split into several
// messages.
TEST_F(MatrixRoomCommands, SendTakesStandardInputUnchanged) {
  io.in.str("line one\nline two\n");
  ASSERT_TRUE(runMatrixSend({matrix.url(), "", true}, kOps, io.io));
  ASSERT_EQ(matrix.sentMessages().size(), 1u);
  EXPECT_EQ(matrix.sentMessages()[0].contentJson, R"({"body":"line one\nline two\n","msgtype":"m.text"})");
}

// The first two rows differ just in whether input is waiting, so the conflict is decided by the
// options and not by what can be read. In the last row text is waiting but --stdin is off, so it
// is left unused and the body counts as empty.
TEST_F(MatrixRoomCommands, SendRefusesBadBodiesBeforeAskingForAToken) {
  const struct {
    MatrixSendOptions opts;
    std::string input;
    std::string message;
  } cases[] = {
      {{"", "x", true}, "", "--body and --stdin are mutually exclusive"},
      {{"", "x", true}, "text", "--body and --stdin are mutually exclusive"},
      {{"", "", true}, "", "message body is empty; use --body or --stdin"},
      {{"", "", false}, "ignored", "message body is empty; use --body or --stdin"},
  };
  for (const auto& c : cases) {
    CapturedIo fresh;  // no token anywhere: a token lookup would fail with another message
    fresh.in.str(c.input);
    MatrixSendOptions opts = c.opts;
    // The table leaves the homeserver blank because the fake's address is known only at run time.
    // With a working address filled in, the empty request list at the end shows that the command
    // stopped by itself.
    opts.homeserver = matrix.url();
    auto status = runMatrixSend(opts, kOps, fresh.io);
    ASSERT_FALSE(status) << c.message;
    EXPECT_EQ(status.error().message(), c.message);
  }
  EXPECT_TRUE(matrix.requests().empty());
}

// A room id may contain characters that have a meaning in a URL. Left unescaped, "/" would split
// the segment, "?" would start the query and "#" would cut the path off. The fake reports the sent
// message under the original id, so the escaping also decodes back to the same room.
TEST_F(MatrixRoomCommands, ARoomIsOneEscapedPathSegment) {
  const std::string odd = "!a/b?c#d;e,f:korva.internal";
  matrix.joinRoom(odd);
  matrix.pushEvent(odd, "m.room.message", kAlice, message("hello"));
  ASSERT_TRUE(runMatrixSend({matrix.url(), "hi", false}, odd, io.io));
  ASSERT_TRUE(runMatrixRead({matrix.url(), 5}, odd, io.io));
  auto requests = matrix.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].rawPath,
            "/_matrix/client/v3/rooms/%21a%2Fb%3Fc%23d%3Be%2Cf:korva.internal/send/m.room.message/"
            "1700000000123456789");
  EXPECT_EQ(requests[1].rawPath, "/_matrix/client/v3/rooms/%21a%2Fb%3Fc%23d%3Be%2Cf:korva.internal/messages");
  EXPECT_EQ(requests[1].rawQuery, "dir=b&limit=5");
  ASSERT_EQ(matrix.sentMessages().size(), 1u);
  EXPECT_EQ(matrix.sentMessages()[0].roomId, odd);
}

// Each command looks the alias up for itself, which makes four requests: directory, send,
// directory, messages. Nothing is remembered between calls.
TEST_F(MatrixRoomCommands, AnAliasIsResolvedThroughTheDirectoryFirst) {
  matrix.addAlias("#ops:korva.internal", kOps);
  matrix.pushEvent(kOps, "m.room.message", kAlice, message("from the alias"));
  ASSERT_TRUE(runMatrixSend({matrix.url(), "hi", false}, "#ops:korva.internal", io.io));
  ASSERT_TRUE(runMatrixRead({matrix.url(), 50}, "#ops:korva.internal", io.io));
  auto requests = matrix.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].rawPath, "/_matrix/client/v3/directory/room/%23ops:korva.internal");
  EXPECT_EQ(requests[0].headers.get("Authorization"), "Bearer matrix-token");
  // Once resolved, the room id takes the alias's place in the path. The transaction id at the end
  // is left out of this comparison.
  EXPECT_TRUE(requests[1].rawPath.starts_with("/_matrix/client/v3/rooms/%21ops:korva.internal/send/"));
  EXPECT_EQ(requests[3].rawPath, "/_matrix/client/v3/rooms/%21ops:korva.internal/messages");
  ASSERT_EQ(matrix.sentMessages().size(), 1u);
  EXPECT_EQ(matrix.sentMessages()[0].roomId, kOps);
}

// A lookup can fail in several ways, and each must name the alias. The fake's own answer for an
// unknown alias becomes a plain "not found", but a 404 with a bare text page, as a proxy might
// give, is reported with its status and body. A 200 answer also fails if it is not JSON or has no
// room_id.
TEST_F(MatrixRoomCommands, AliasFailuresAreReportedAndNothingIsSent) {
  // Scripted answers are matched against the decoded path, so the alias is written with "#" here
  // although it travels as %23.
  matrix.script("GET", "/_matrix/client/v3/directory/room/#broken:korva.internal",
                jsonResponse(200, "<html>oops</html>"));
  matrix.script("GET", "/_matrix/client/v3/directory/room/#empty:korva.internal", jsonResponse(200, "{}"));
  matrix.script("GET", "/_matrix/client/v3/directory/room/#proxied:korva.internal",
                {404, "404 page not found\n", {}});
  const struct {
    std::string room;
    std::string message;
  } cases[] = {
      {"#missing:korva.internal", "room alias \"#missing:korva.internal\" not found"},
      {"#nocolon",
       "resolving room alias \"#nocolon\": Matrix returned HTTP 400: "
       R"({"errcode":"M_INVALID_PARAM","error":"Room alias invalid"})"},
      {"#empty:korva.internal",
       "resolving room alias \"#empty:korva.internal\": the directory answer names no room_id"},
      {"#proxied:korva.internal",
       "resolving room alias \"#proxied:korva.internal\": Matrix returned HTTP 404: 404 page not found"},
  };
  for (const auto& c : cases) {
    auto status = runMatrixSend({matrix.url(), "hi", false}, c.room, io.io);
    ASSERT_FALSE(status) << c.room;
    EXPECT_EQ(status.error().message(), c.message);
  }
  auto broken = runMatrixRead({matrix.url(), 5}, "#broken:korva.internal", io.io);
  ASSERT_FALSE(broken);
  // Only the start is compared, because the rest is the JSON library's own wording.
  EXPECT_TRUE(broken.error().message().starts_with(
      "resolving room alias \"#broken:korva.internal\": parsing response: json: "))
      << broken.error().message();
  EXPECT_TRUE(matrix.sentMessages().empty());
  EXPECT_EQ(io.out.str(), "");
}

// The limit counts events, not printed lines. Seven events are pushed and six are asked for from
// the newest backwards, which leaves "too old" out. Of those six, the topic, the reaction and the
// message with a numeric body are skipped, and the remaining three are printed in reverse order of
// arrival. An empty body still gets its line.
TEST_F(MatrixRoomCommands, ReadPrintsMessagesOldestFirstInLocalTime) {
  std::tm local{};
  local.tm_year = 2024 - 1900;
  local.tm_mon = 4;
  local.tm_mday = 1;
  local.tm_hour = 9;
  local.tm_min = 5;
  local.tm_sec = 7;
  // A negative value lets mktime work out whether daylight saving applies. The expected clock
  // times then hold in whatever zone the test runs, since the command prints local time as well.
  local.tm_isdst = -1;
  // Event time stamps are in milliseconds. The 999 added to "first" below must not round it up to
  // the next second: it still prints as 09:05:07.
  std::int64_t at = static_cast<std::int64_t>(std::mktime(&local)) * 1000;
  matrix.pushEventAt(kOps, "m.room.message", kAlice, message("too old"), at - 1000);
  matrix.pushEventAt(kOps, "m.room.message", kAlice, message("first"), at + 999);
  matrix.pushEventAt(kOps, "m.room.topic", kAlice, R"({"topic":"state"})", at + 2000);
  matrix.pushEventAt(kOps, "m.room.message", "@bob:korva.internal", message("", "m.notice"), at + 61000);
  matrix.pushEventAt(kOps, "m.room.message", kAlice, R"({"body":42})", at + 62000);
  matrix.pushEventAt(kOps, "m.reaction", kAlice, R"({"m.relates_to":{}})", at + 63000);
  matrix.pushEventAt(kOps, "m.room.message", kAlice, message("last", "m.emote"), at + 3600000);
  ASSERT_TRUE(runMatrixRead({matrix.url() + "/", 6}, kOps, io.io));
  EXPECT_EQ(io.out.str(),
            "[09:05:07] @alice:korva.internal: first\n"
            "[09:06:08] @bob:korva.internal: \n"
            "[10:05:07] @alice:korva.internal: last\n");
  EXPECT_EQ(matrix.requests().at(0).rawQuery, "dir=b&limit=6");
}

TEST_F(MatrixRoomCommands, ReadShowsTimeStampsFarFromTodayAsTheirTimeOfDay) {
  // In POSIX notation the sign is reversed, so this zone is two hours ahead of UTC. A fixed zone
  // is needed because the expected times are written out.
  testing::ScopedTimeZone zone("<+02>-2");
  // The smallest value ends in .808 of a second before the epoch. Rounding down to whole seconds
  // gives 16:47:04 UTC, shown as 18:47:04, while cutting towards zero would show 18:47:05. Neither
  // extreme fits into 64 bits once converted to nanoseconds, so the conversion has to go straight
  // to seconds.
  matrix.pushEventAt(kOps, "m.room.message", kAlice, message("early"),
                     std::numeric_limits<std::int64_t>::min());
  matrix.pushEventAt(kOps, "m.room.message", kAlice, message("late"),
                     std::numeric_limits<std::int64_t>::max());
  ASSERT_TRUE(runMatrixRead({matrix.url(), 5}, kOps, io.io));
  EXPECT_EQ(io.out.str(),
            "[18:47:04] @alice:korva.internal: early\n"
            "[09:12:55] @alice:korva.internal: late\n");
}

// A name is an extra: when its state read is refused, or when no name is set, the room is still
// listed by its id and the command succeeds. Names are printed as they are, without the escaping
// used for JSON.
TEST_F(MatrixRoomCommands, RoomsListsNamesWhereTheyCanBeRead) {
  const std::string named = "!a-named:korva.internal", forbidden = "!b-forbidden:korva.internal",
                    nameless = "!c-nameless:korva.internal";
  for (const auto& room : {named, forbidden, nameless}) matrix.joinRoom(room);
  matrix.setRoomName(named, "Deployments");
  matrix.setRoomName(forbidden, "Secret");
  matrix.forbidRoomState(forbidden);
  matrix.setRoomName(kOps, "Ops & on-call");
  ASSERT_TRUE(runMatrixRooms({matrix.url() + "/"}, io.io));
  EXPECT_EQ(io.out.str(),
            "!a-named:korva.internal  Deployments\n"
            "!b-forbidden:korva.internal\n"
            "!c-nameless:korva.internal\n"
            "!ops:korva.internal  Ops & on-call\n");
  auto state = matrix.requests();
  // One request for the list of joined rooms, then one name lookup for each of the four rooms.
  ASSERT_EQ(state.size(), 5u);
  EXPECT_EQ(state[0].rawPath, "/_matrix/client/v3/joined_rooms");
  std::vector<std::string> paths;
  for (size_t i = 1; i < state.size(); ++i) paths.push_back(state[i].rawPath);
  // The lookups may reach the server in any order, so their paths are sorted before two of them
  // are picked by position.
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths[0], "/_matrix/client/v3/rooms/%21a-named:korva.internal/state/m.room.name/");
  EXPECT_EQ(paths[3], "/_matrix/client/v3/rooms/%21ops:korva.internal/state/m.room.name/");
}

// The printed order must follow the list of joined rooms and not the order in which lookups
// finish. Two-digit room numbers make sorting by id agree with counting, so room02 comes before
// room10.
TEST_F(MatrixRoomCommands, RoomNameLookupsRunSideBySideAndKeepTheAnswerOrder) {
  std::string expected;
  for (int i = 0; i < 12; ++i) {
    std::string room = fmt::format("!room{:02}:korva.internal", i);
    matrix.joinRoom(room);
    matrix.setRoomName(room, fmt::format("Room {}", i));
  }
  // The fake keeps name lookups waiting until four are open together, which a client asking for
  // one name at a time would not reach.
  matrix.holdStateReadsUntilConcurrent(4);
  ASSERT_TRUE(runMatrixRooms({matrix.url()}, io.io));
  EXPECT_GE(matrix.maxStateReadsInFlight(), 4);
  std::istringstream lines(io.out.str());
  std::vector<std::string> printed;
  for (std::string line; std::getline(lines, line);) printed.push_back(line);
  // Twelve rooms from the loop plus the fixture's own room, which sorts first and has no name.
  ASSERT_EQ(printed.size(), 13u);
  EXPECT_EQ(printed[0], "!ops:korva.internal");
  for (int i = 0; i < 12; ++i)
    EXPECT_EQ(printed[i + 1], fmt::format("!room{:02}:korva.internal  Room {}", i, i));
}

// A homeserver's error body is passed on in the message with surrounding white space removed, as
// the padded 502 answer shows.
TEST_F(MatrixRoomCommands, HomeserverFailuresAreReported) {
  matrix.script("GET", "/_matrix/client/v3/joined_rooms",
                jsonResponse(502, "  {\"errcode\":\"M_UNKNOWN\",\"error\":\"upstream\"}\n"));
  auto rooms = runMatrixRooms({matrix.url()}, io.io);
  ASSERT_FALSE(rooms);
  EXPECT_EQ(rooms.error().message(),
            R"(Matrix returned HTTP 502: {"errcode":"M_UNKNOWN","error":"upstream"})");

  auto notMember = runMatrixRead({matrix.url(), 5}, "!elsewhere:korva.internal", io.io);
  ASSERT_FALSE(notMember);
  EXPECT_EQ(
      notMember.error().message(),
      "Matrix returned HTTP 403: "
      R"({"errcode":"M_FORBIDDEN","error":"User @korva-bot:korva.internal not in room !elsewhere:korva.internal"})");

  matrix.script("GET", "/_matrix/client/v3/rooms/!ops:korva.internal/messages",
                jsonResponse(200, "not json"));
  auto read = runMatrixRead({matrix.url(), 5}, kOps, io.io);
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().message().starts_with("parsing response: json: ")) << read.error().message();

  // This step comes last because the bad token would make the earlier requests fail with 401 as
  // well.
  io.env.set("MATRIX_TOKEN", "wrong");
  auto send = runMatrixSend({matrix.url(), "hi", false}, kOps, io.io);
  ASSERT_FALSE(send);
  EXPECT_EQ(
      send.error().message(),
      R"(Matrix returned HTTP 401: {"errcode":"M_UNKNOWN_TOKEN","error":"Invalid access token passed."})");
  EXPECT_EQ(io.out.str(), "");
}

// Uses its own streams and environment because the fixture's environment already holds a token.
// The message tells the user each place where one can be put.
TEST_F(MatrixRoomCommands, NoTokenAnywhereStopsBeforeAnyRequest) {
  CapturedIo fresh;
  auto status = runMatrixRooms({matrix.url()}, fresh.io);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(),
            "no Matrix token found; set MATRIX_TOKEN, run 'korva matrix provision --save', or set "
            "MATRIX_BOT_TOKEN");
  EXPECT_TRUE(matrix.requests().empty());
}

}  // namespace
}  // namespace korva::matrix
