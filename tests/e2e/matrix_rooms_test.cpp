// `matrix-send`, `matrix-read` and `matrix-rooms` through the binary, against the fake homeserver.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/child_process.h"
#include "support/fake_matrix.h"
#include "support/run_korva.h"

namespace korva::testing {
namespace {

// Drives the three commands end to end: a test sets up rooms, names, events or a scripted answer
// on the fake, runs the command, then compares exit status, both outputs and what the fake
// recorded. The fixture's helper adds the homeserver flag and, by default, a token. Two tests
// build their own command line, one because it needs a shell redirection of standard input, the
// other because it varies the homeserver text itself. Cases that must fail before sending also
// check that the fake got no message or no request.
constexpr const char* kOps = "!ops:korva.internal";
constexpr const char* kAlice = "@alice:korva.internal";

class MatrixRoomsCli : public ::testing::Test {
 protected:
  // Each test starts as a member of this one room, so it turns up in the room listings even where
  // a test joins only others.
  MatrixRoomsCli() { matrix.joinRoom(kOps); }

  // An env argument replaces the default map as a whole, so a caller that adds a variable must
  // pass MATRIX_TOKEN again, and an empty map means no token.
  KorvaRun korva(std::vector<std::string> args, std::string input = "",
                 std::map<std::string, std::string> env = {{"MATRIX_TOKEN", FakeMatrix::kDefaultToken}}) {
    // The added slash makes every run check that a homeserver ending in "/" still gives paths with
    // a single leading slash, as the rawPath comparison below shows.
    args.insert(args.end(), {"--homeserver", matrix.url() + "/"});
    return runKorva(KorvaInvocation{std::move(args), std::move(env), std::move(input)});
  }

  FakeMatrix matrix;
};

TEST_F(MatrixRoomsCli, SendResolvesAnAliasAndPrintsTheEventId) {
  matrix.addAlias("#ops:korva.internal", kOps);
  KorvaRun run = korva({"matrix-send", "#ops:korva.internal", "--body", "Build finished"});
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.out, "$event1\n");
  EXPECT_EQ(run.err, "");
  // A room id is used as it stands; standard input is sent whole, with its last newline kept.
  KorvaRun piped = korva({"matrix-send", kOps, "--stdin"}, "multi-line\nreport\n");
  EXPECT_EQ(piped.exitStatus, 0) << piped.err;
  EXPECT_EQ(piped.out, "$event2\n");

  auto sent = matrix.sentMessages();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].roomId, kOps);
  EXPECT_EQ(sent[0].contentJson, R"({"body":"Build finished","msgtype":"m.text"})");
  EXPECT_EQ(sent[1].contentJson, R"({"body":"multi-line\nreport\n","msgtype":"m.text"})");
  // A homeserver takes a repeated transaction id for a resend of the same message, so two sends
  // sharing one would lose the second.
  EXPECT_NE(sent[0].transactionId, sent[1].transactionId);
  // The alias lookup comes first. Its "#" must be escaped as %23, or the rest of the alias would
  // count as a URL fragment.
  EXPECT_EQ(matrix.requests().at(0).rawPath, "/_matrix/client/v3/directory/room/%23ops:korva.internal");
}

TEST_F(MatrixRoomsCli, ReadPrintsOldestFirstInTheLocalZone) {
  // 2024-05-01T00:05:07Z is 09:05:07 in Tokyo.
  const std::int64_t at = 1714521907000;
  matrix.pushEventAt(kOps, "m.room.message", kAlice, R"({"msgtype":"m.text","body":"deploy?"})", at);
  // A membership event between the two messages: it uses up one of the three places of the limit
  // but prints no line.
  matrix.pushEventAt(kOps, "m.room.member", kAlice, R"({"membership":"join"})", at + 1000);
  // 83 seconds after 09:05:07 is 09:06:30, the second time expected below.
  matrix.pushEventAt(kOps, "m.room.message", "@bob:korva.internal", R"({"msgtype":"m.text","body":"yes"})",
                     at + 83000);
  KorvaRun run = korva({"matrix-read", kOps, "--limit", "3"}, "",
                       {{"MATRIX_TOKEN", FakeMatrix::kDefaultToken}, {"TZ", "Asia/Tokyo"}});
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.out,
            "[09:05:07] @alice:korva.internal: deploy?\n"
            "[09:06:30] @bob:korva.internal: yes\n");
  // "dir=b" pages backwards from the newest event, so the command has to turn the page round to
  // print the oldest first.
  EXPECT_EQ(matrix.requests().at(0).rawQuery, "dir=b&limit=3");
}

TEST_F(MatrixRoomsCli, RoomsListsIdsWithNames) {
  matrix.joinRoom("!dev:korva.internal");
  matrix.setRoomName(kOps, "Operations");
  KorvaRun run = korva({"matrix-rooms"});
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  // A room without a name is printed as its bare id, with no trailing spaces. !dev was joined
  // second but is listed first.
  EXPECT_EQ(run.out, "!dev:korva.internal\n!ops:korva.internal  Operations\n");
  EXPECT_EQ(run.err, "");
}

TEST_F(MatrixRoomsCli, AHangingNameLookupEndsAtItsOwnLimit) {
  matrix.joinRoom("!dev:korva.internal");
  matrix.joinRoom("!quiet:korva.internal");
  matrix.setRoomName("!dev:korva.internal", "Development");
  // The room does have a name, so a bare id in the output can only come from the lookup being
  // given up.
  matrix.setRoomName("!quiet:korva.internal", "Never told");
  matrix.hangRoomState("!quiet:korva.internal");
  matrix.setRoomName(kOps, "Operations");
  // One slow room must not cost the others their names, nor turn the listing into a failure.
  KorvaRun run = korva({"matrix-rooms"});
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.out,
            "!dev:korva.internal  Development\n!ops:korva.internal  Operations\n!quiet:korva.internal\n");
  EXPECT_EQ(run.err, "");
}

TEST_F(MatrixRoomsCli, AnUnreadableStandardInputIsAnError) {
  // "<&-" closes standard input, so reading it fails with a bad descriptor; "</" opens the root
  // directory, which can be opened but not read.
  for (const auto& [redirect, message] : {std::pair{"<&-", "reading stdin: bad file descriptor"},
                                          std::pair{"</", "reading stdin: is a directory"}}) {
    // The shell gets the binary as $0 and its arguments as "$@", and exec puts korva in the
    // shell's place, so the status and error output are korva's own.
    ChildSpec spec{.argv = {"/bin/sh", "-c", std::string("exec \"$0\" \"$@\" ") + redirect, korvaBinary(),
                            "matrix-send", kOps, "--stdin", "--homeserver", matrix.url()},
                   .env = {"PATH=/usr/bin:/bin", std::string("MATRIX_TOKEN=") + FakeMatrix::kDefaultToken}};
    ChildProcess child(spec);
    // A child without an exit status counts as -1, which never equals the expected 1.
    EXPECT_EQ(child.wait(std::chrono::seconds(30)).value_or(-1), 1) << redirect;
    EXPECT_TRUE(child.err().ends_with(std::string(message) + "\n")) << redirect << "\n" << child.err();
  }
  // A failed read must not pass for an empty or shortened message.
  EXPECT_TRUE(matrix.sentMessages().empty());
}

TEST_F(MatrixRoomsCli, ErrorsAreReportedWithUsage) {
  const struct {
    std::vector<std::string> args;
    std::string input;
    // The first two cases have no token and still expect the message about flags or body: those
    // checks come before the token lookup.
    bool withToken;
    std::string message;
    std::string usage;
  } cases[] = {
      {{"matrix-send", kOps, "--body", "x", "--stdin"},
       "",
       false,
       "--body and --stdin are mutually exclusive",
       "korva matrix-send <room-id>"},
      {{"matrix-send", kOps, "--stdin"},
       "",
       false,
       "message body is empty; use --body or --stdin",
       "korva matrix-send <room-id>"},
      {{"matrix-send", kOps, "--body", "x"},
       "",
       false,
       "no Matrix token found; set MATRIX_TOKEN, run 'korva matrix provision --save', or set "
       "MATRIX_BOT_TOKEN",
       "korva matrix-send <room-id>"},
      {{"matrix-send", "#nowhere:korva.internal", "--body", "x"},
       "",
       true,
       "room alias \"#nowhere:korva.internal\" not found",
       "korva matrix-send <room-id>"},
      {{"matrix-read", "!gone:korva.internal"},
       "",
       true,
       "Matrix returned HTTP 403: "
       R"({"errcode":"M_FORBIDDEN","error":"User @korva-bot:korva.internal not in room !gone:korva.internal"})",
       "korva matrix-read <room-id>"},
      {{"matrix-rooms", "extra"},
       "",
       true,
       "unknown command \"extra\" for \"korva matrix-rooms\"",
       "korva matrix-rooms"},
      {{"matrix-read"}, "", true, "accepts 1 arg(s), received 0", "korva matrix-read <room-id>"},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> env;
    if (c.withToken) env["MATRIX_TOKEN"] = FakeMatrix::kDefaultToken;
    KorvaRun run = korva(c.args, c.input, env);
    EXPECT_EQ(run.exitStatus, 1) << c.message;
    EXPECT_EQ(run.out, "");
    // The message is expected twice, first with "Error: " ahead of the usage text and again alone
    // as the last line.
    EXPECT_TRUE(run.err.starts_with("Error: " + c.message + "\nUsage:\n  " + c.usage)) << run.err;
    EXPECT_TRUE(run.err.ends_with("\n" + c.message + "\n")) << run.err;
  }
  EXPECT_TRUE(matrix.sentMessages().empty());
}

// A homeserver given without a scheme is reached over HTTPS: the token never goes out in clear unless
// "http://" was asked for. Text that is no URL and no host name is refused before anything is sent.
TEST(MatrixHomeserverFlag, ABareHostMeansHttpsAndOtherTextIsRefused) {
  FakeMatrix plainHttp;
  plainHttp.joinRoom(kOps);
  const std::string hostPort = plainHttp.url().substr(std::string("http://").size());
  const std::map<std::string, std::string> env = {{"MATRIX_TOKEN", FakeMatrix::kDefaultToken}};
  // The fake speaks plain HTTP only, so the HTTPS attempt has to fail; the URL in the error shows
  // which scheme was tried.
  KorvaRun bare = runKorva({"matrix-rooms", "--homeserver", hostPort}, env);
  EXPECT_EQ(bare.exitStatus, 1);
  EXPECT_NE(bare.err.find("Get \"https://" + hostPort + "/_matrix/client/v3/joined_rooms\""),
            std::string::npos)
      << bare.err;
  EXPECT_TRUE(plainHttp.requests().empty()) << "the token went out over plain HTTP";

  // In turn: a space in the host, a foreign scheme, no host at all, and a user name with password.
  for (const std::string& homeserver : std::vector<std::string>
       {"te st/x", "ftp://" + hostPort, "https://", "https://u:p@" + hostPort}) {
    SCOPED_TRACE(homeserver);
    KorvaRun refused = runKorva({"matrix-rooms", "--homeserver", homeserver}, env);
    EXPECT_EQ(refused.exitStatus, 1);
    // A password in the text is never shown back.
    std::string shown = homeserver;
    if (auto at = shown.find("u:p@"); at != std::string::npos) shown.replace(at, 4, "u:xxxxx@");
    const std::string message = "invalid argument \"" + shown + "\" for \"--homeserver\" flag: \"" + shown +
                                "\" is not an http(s) URL or a host name";
    EXPECT_TRUE(refused.err.starts_with("Error: " + message + "\n")) << refused.err;
  }
  // The same server does answer here, so the empty request list above was not due to a fake that
  // could not be reached.
  KorvaRun plain = runKorva({"matrix-rooms", "--homeserver", plainHttp.url()}, env);
  EXPECT_EQ(plain.exitStatus, 0) << plain.err;
  EXPECT_FALSE(plainHttp.requests().empty()) << "an explicit http:// is taken as asked";
}

TEST_F(MatrixRoomsCli, AnAnswerThatIsNotJsonIsAClearError) {
  // The status is 200, so only parsing the body can reveal the failure.
  matrix.script("GET", "/_matrix/client/v3/joined_rooms", {200, "<html>maintenance</html>", {}});
  KorvaRun run = korva({"matrix-rooms"});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(run.err.starts_with("Error: parsing response: json: ")) << run.err;
  EXPECT_TRUE(run.err.find("\nparsing response: json: ") != std::string::npos) << run.err;
}

}  // namespace
}  // namespace korva::testing
