/*
 * Checks how bot accounts on Forgejo are provisioned for slots: find or create the user, set a new
 * password, make a token with that password, grant access to repositories, then print and, if
 * asked, save the tokens. The tests run runForgejoProvision against FakeForgejoAdmin, which keeps
 * users, passwords, tokens and collaborators, and compare its records with the output and the
 * credentials file. The clock is set by hand because the time goes into token names, and the
 * credentials path points into a temporary directory.
 */
#include "forgejo/provision.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>

#include "support/fake_forgejo_admin.h"
#include "support/io_capture.h"
#include "support/temp_dir.h"

namespace korva::forgejo {
namespace {

using testing::CapturedIo;
using testing::FakeForgejoAdmin;
using testing::jsonResponse;
using testing::TempDir;

// The time that prepare() sets on the clock. The same number stands in the pattern below, so the
// two have to change together.
constexpr std::chrono::seconds kNow{1714555800};
// The token name: the run's time and a random part, so that runs within one second ask for different names.
const std::string kTokenBody =
    R"(\{"name":"korva-slot-1714555800-[0-9a-f]{8}","scopes":\["write:repository","write:issue",)"
    R"("write:package","read:user"\]\})";

// Builds the header expected on the token request, which is made as the new user and not with the
// admin token.
std::string basicAuth(const std::string& user, const std::string& password) {
  std::string plain = user + ":" + password;
  // Base64 turns each 3 bytes begun into 4 letters, and EVP_EncodeBlock adds a zero byte: 10 bytes
  // need 4 * (12 / 3) + 1 = 17. It returns the length without the zero byte, 16 here, and the
  // resize cuts it off.
  std::string out(4 * ((plain.size() + 2) / 3) + 1, '\0');
  out.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                             reinterpret_cast<const unsigned char*>(plain.data()), plain.size()));
  return "Basic " + out;
}

std::string tableRow(const std::string& slot, const std::string& user, const std::string& created,
                     const std::string& token) {
  // The widths are minimums: a longer value is printed whole and shifts what follows. The token
  // comes last and is not padded, so no blanks trail behind it.
  return fmt::format("{:<20} {:<30} {:<8} {}\n", slot, user, created, token);
}
// The heading goes through the same function as the rows, which keeps the columns aligned if a
// width changes.
const std::string kTableHead = tableRow("SLOT", "USERNAME", "CREATED", "TOKEN") + std::string(90, '-') + "\n";

class ForgejoProvision : public ::testing::Test {
 protected:
  ForgejoProvision() { prepare(io, forge); }

  // Apart from the constructor because several tests need a second set of streams, or another
  // server, with the same clock and credentials path. Without that path set, a run with save would
  // use a location outside the temporary directory.
  void prepare(CapturedIo& capture, FakeForgejoAdmin& fake) {
    capture.env = fake.clientEnvironment();
    capture.env.set("KORVA_CREDENTIALS_PATH", credentials);
    capture.clock.advance(kNow);
  }

  // The operator decides the user name. With "tbq", the slot "korva-slot-1" becomes
  // "claude-tbq-1", from agent, operator and the slot's last part; without one it becomes
  // "korva-slot-1-bot". No repositories are granted and nothing is saved unless a test asks for
  // it.
  ForgejoProvisionOptions options(std::vector<std::string> slots, std::string operatorName = "") {
    return {.host = forge.host(),
            .slots = std::move(slots),
            .agent = "claude",
            .operatorPrefix = std::move(operatorName),
            .emailDomain = "bots.example",
            .format = "table"};
  }

  // The pairs hold a token's name and its value. The user must have at least one token, since
  // back() on an empty list is undefined.
  std::string lastToken(const std::string& user) { return forge.tokens(user).back().second; }

  FakeForgejoAdmin forge;
  TempDir dir;
  // Needs dir, which therefore has to be declared first.
  std::string credentials = dir.file("korva/credentials.json");
  CapturedIo io;
};

TEST_F(ForgejoProvision, MakesMissingUsersRenewsExistingOnesAndGrantsRepositories) {
  // The second slot's user exists beforehand, the first one's does not, so one run covers both
  // ways.
  forge.addUser("claude-tbq-2");
  forge.addRepo("team", "tool");
  auto opts = options({"korva-slot-1", "korva-slot-2"}, "tbq");
  opts.repos = {"team/tool"};
  ASSERT_TRUE(runForgejoProvision(opts, io.io));

  EXPECT_EQ(io.out.str(), kTableHead +
                              tableRow("korva-slot-1", "claude-tbq-1", "yes", lastToken("claude-tbq-1")) +
                              tableRow("korva-slot-2", "claude-tbq-2", "no", lastToken("claude-tbq-2")));
  EXPECT_EQ(io.err.str(), "");

  // Pins the order of the steps. One slot is finished before the next begins, and an existing user
  // skips just the creation: its password is set all the same, because the token request has to
  // log in with a known one.
  std::vector<std::string> sequence;
  for (const auto& r : forge.requests()) sequence.push_back(r.method + " " + r.path);
  EXPECT_EQ(sequence, (std::vector<std::string>{
                          "GET /api/v1/users/claude-tbq-1",
                          "POST /api/v1/admin/users",
                          "PATCH /api/v1/admin/users/claude-tbq-1",
                          "POST /api/v1/users/claude-tbq-1/tokens",
                          "PUT /api/v1/repos/team/tool/collaborators/claude-tbq-1",
                          "GET /api/v1/users/claude-tbq-2",
                          "PATCH /api/v1/admin/users/claude-tbq-2",
                          "POST /api/v1/users/claude-tbq-2/tokens",
                          "PUT /api/v1/repos/team/tool/collaborators/claude-tbq-2",
                      }));
  auto requests = forge.requests();
  // Index 3, the token request, is left out: it carries the user's own name and password and is
  // checked further down.
  for (size_t i : {0, 1, 2, 4}) {
    EXPECT_EQ(requests[i].headers.get("Authorization"), "token forgejo-token") << i;
    EXPECT_EQ(requests[i].headers.get("Content-Type"), "application/json") << i;
    EXPECT_EQ(requests[i].headers.get("Accept"), "application/json") << i;
  }

  // The created user's random password is thrown away and replaced before the token is made with it.
  auto created = nlohmann::ordered_json::parse(requests[1].body);
  // ordered_json keeps the keys as they were sent; the plain json type would sort them and hide a
  // changed order.
  std::vector<std::string> keys;
  for (const auto& [key, value] : created.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"email", "login_name", "must_change_password", "password",
                                            "send_notify", "source_id", "username"}));
  EXPECT_EQ(created["email"], "claude-tbq-1@bots.example");
  EXPECT_EQ(created["login_name"], "claude-tbq-1");
  EXPECT_EQ(created["username"], "claude-tbq-1");
  EXPECT_EQ(created["must_change_password"], false);
  EXPECT_EQ(created["send_notify"], false);
  EXPECT_EQ(created["source_id"], 0);
  // The fake's current password must be the one from the PATCH, not from the creation, and the
  // token request must log in with it.
  std::string password = *forge.password("claude-tbq-1");
  EXPECT_NE(created["password"], password);
  EXPECT_EQ(requests[2].body,
            R"({"login_name":"claude-tbq-1","password":")" + password + R"(","source_id":0})");
  EXPECT_EQ(requests[3].headers.get("Authorization"), basicAuth("claude-tbq-1", password));
  EXPECT_TRUE(std::regex_match(requests[3].body, std::regex(kTokenBody))) << requests[3].body;
  EXPECT_EQ(requests[4].body, R"({"permission":"write"})");

  // Letters and digits alone need no escaping in JSON, which is also why the expected body above
  // can be put together by plain concatenation. Passwords are not shown to the user.
  for (const std::string& seen : forge.passwordsSeen()) {
    EXPECT_EQ(seen.size(), 32u);
    EXPECT_EQ(seen.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"),
              std::string::npos);
    EXPECT_EQ(io.out.str().find(seen), std::string::npos);
  }
  // The existing account's old password is replaced as well.
  EXPECT_NE(*forge.password("claude-tbq-2"), "unknown-to-the-test");
  EXPECT_EQ(forge.collaborators("team", "tool"),
            (std::map<std::string, std::string>{{"claude-tbq-1", "write"}, {"claude-tbq-2", "write"}}));
  EXPECT_FALSE(std::filesystem::exists(credentials)) << "written only with --save";
}

TEST_F(ForgejoProvision, PrintsShellWordsJsonOrTheTable) {
  const std::string user = "korva-slot-1-bot";
  // Each call is a full run on the same server. The first creates the user, so the later ones
  // report Created as false or "no".
  auto run = [&](const std::string& format) {
    CapturedIo capture;
    prepare(capture, forge);
    // Adds 0, 1 and then 2 seconds, the number of tokens made so far.
    capture.clock.advance(std::chrono::seconds(forge.tokens(user).size()));  // a new token name each run
    auto opts = options({"korva-slot-1"});
    opts.agent = "qwen";  // unused without --operator
    opts.format = format;
    EXPECT_TRUE(runForgejoProvision(opts, capture.io)) << format;
    return capture.out.str();
  };
  // The run needs its own statement: lastToken() must be asked afterwards, and the order within
  // one expression would be open.
  std::string shell = run("shell");
  EXPECT_EQ(shell, "--slot-token korva-slot-1=" + lastToken(user) + "\n");
  std::string json = run("json");
  EXPECT_EQ(json,
            "[\n  {\n    \"Slot\": \"korva-slot-1\",\n    \"Username\": \"korva-slot-1-bot\",\n"
            "    \"Token\": \"" +
                lastToken(user) + "\",\n    \"Created\": false\n  }\n]\n");
  // Formats are compared with regard to case. "JSON" is not "json", and an unknown format falls
  // back to the table without an error.
  std::string table = run("JSON");
  EXPECT_EQ(table, kTableHead + tableRow("korva-slot-1", user, "no", lastToken(user)));
  EXPECT_EQ(forge.tokens(user).size(), 3u);
}

TEST_F(ForgejoProvision, RepositoryGrants) {
  forge.addRepo("a", "b/c");
  // With operator "tbq" the slot's user is claude-tbq-1, so this repository belongs to the very
  // account that is to be granted access.
  forge.addRepo("claude-tbq-1", "own");
  auto opts = options({"korva-slot-1"}, "tbq");
  // The name keeps further "/"; the owner's own repository answers 422, which counts as done.
  opts.repos = {"a/b/c", "claude-tbq-1/own"};
  ASSERT_TRUE(runForgejoProvision(opts, io.io)) << io.err.str();
  EXPECT_EQ(forge.collaborators("a", "b/c"), (std::map<std::string, std::string>{{"claude-tbq-1", "write"}}));
  // The grant is still sent for the own repository; no check beforehand skips it.
  auto puts =
      forge.forge().server().requestsTo("PUT", "/api/v1/repos/claude-tbq-1/own/collaborators/claude-tbq-1");
  EXPECT_EQ(puts.size(), 1u);
}

TEST_F(ForgejoProvision, RefusesBadInputBeforeAnyRequest) {
  // Where a good value stands before a bad one, as "korva-slot-1" before the empty slot or
  // "team/tool" before "opsowner", the good one must not be acted on either. "." and ".." are
  // refused as owner or name, since they would change the path of the request.
  const struct {
    std::vector<std::string> slots;
    std::string agent;
    std::vector<std::string> repos;
    std::string message;
  } cases[] = {
      {{}, "claude", {}, "at least one --slot is required"},
      {{"korva-slot-1", ""}, "claude", {}, "--slot must not be empty"},
      {{"korva-slot-1"}, "", {}, "--agent must not be empty"},
      {{"korva slot"},
       "claude",
       {},
       "--slot \"korva slot\" is not a valid slot name: use ASCII letters, "
       "digits, \".\", \"_\" and \"-\", beginning with a letter or digit"},
      {{"korva-slot-1"},
       "claude",
       {"team/tool", "opsowner"},
       "--repo \"opsowner\" must be in owner/repo format"},
      {{"korva-slot-1"}, "claude", {"/tool"}, "--repo \"/tool\" must be in owner/repo format"},
      {{"korva-slot-1"}, "claude", {"team/"}, "--repo \"team/\" must be in owner/repo format"},
      {{"korva-slot-1"}, "claude", {"team/.."}, "--repo \"team/..\" must be in owner/repo format"},
      {{"korva-slot-1"}, "claude", {"./tool"}, "--repo \"./tool\" must be in owner/repo format"},
  };
  for (const auto& c : cases) {
    CapturedIo capture;
    prepare(capture, forge);
    // An operator is set in each case because the agent is unused without one.
    auto opts = options(c.slots, "tbq");
    opts.agent = c.agent;
    opts.repos = c.repos;
    // Saving is switched on so that the missing file at the end means something.
    opts.save = true;
    auto status = runForgejoProvision(opts, capture.io);
    ASSERT_FALSE(status) << c.message;
    EXPECT_EQ(status.error().message(), c.message);
    EXPECT_EQ(capture.out.str(), "");
  }
  EXPECT_TRUE(forge.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(credentials));
}

TEST_F(ForgejoProvision, WithoutAnyTokenTellsWhereToPutOne) {
  // HOME points to the empty temporary directory, so that a tea configuration of whoever runs the
  // tests is not found.
  io.env = MapEnvironment{{"HOME", dir.path()}};
  auto status = runForgejoProvision(options({"korva-slot-1"}), io.io);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(),
            "no Forgejo token: no token found; set FORGEJO_TOKEN or configure tea (set --admin-token or "
            "FORGEJO_TOKEN, or configure tea)");
  EXPECT_TRUE(forge.requests().empty());

  auto opts = options({"korva-slot-1"});
  opts.adminToken = FakeForgejoAdmin::kAdminToken;  // the flag alone suffices
  // Replacing the environment also dropped the certificate setting for the fake server. Without it
  // the second run would fail on the connection and say nothing about the flag.
  io.env.set("SSL_CERT_FILE", forge.clientEnvironment().get("SSL_CERT_FILE"));
  EXPECT_TRUE(runForgejoProvision(opts, io.io));
}

// Each case replaces one answer and leaves the others to the fake, so the run gets exactly as far
// as that step. Messages grow from the outside in: the step, then the request, then what the
// server said. Token creation has three cases, as an answer of 201 may still lack the token or not
// be JSON.
TEST_F(ForgejoProvision, EachFailingStepEndsTheRunWithItsContext) {
  const std::string user = "\"korva-slot-1-bot\"";
  const std::string refused = R"({"message":"refused","url":"https://forge.example/api/swagger"})";
  const struct {
    std::string method, path;
    testing::FakeResponse answer;
    std::string message;  // whole message, or its beginning when it ends in "…"
    bool tokenMade = false;  // the failing step came after the token, which is printed and saved
  } cases[] = {
      {"GET", "users/korva-slot-1-bot", jsonResponse(500, refused),
       "checking user " + user + ": GET users/korva-slot-1-bot returned HTTP 500"},
      {"POST", "admin/users", jsonResponse(422, refused + "\n"),
       "creating user " + user + ": create user " + user + ": HTTP 422: " + refused},
      {"PATCH", "admin/users/korva-slot-1-bot", jsonResponse(403, refused),
       "setting password for " + user + ": set password for " + user + ": HTTP 403: " + refused},
      {"POST", "users/korva-slot-1-bot/tokens", jsonResponse(401, refused),
       "generating token for " + user + ": generate token for " + user + ": HTTP 401: " + refused},
      {"POST", "users/korva-slot-1-bot/tokens", jsonResponse(201, R"({"id":3,"name":"x"})"),
       "generating token for " + user + ": generate token for " + user + ": response missing sha1 field"},
      {"POST", "users/korva-slot-1-bot/tokens", jsonResponse(201, "{"),
       "generating token for " + user + ": parse token response: json: …"},
      {"PUT", "repos/team/tool/collaborators/korva-slot-1-bot", jsonResponse(404, refused),
       "granting " + user + " access to team/tool: add collaborator " + user +
           " to team/tool: HTTP 404: " + refused,
       true},
  };
  for (const auto& c : cases) {
    // A new server for each case, since a user left over from an earlier one would skip the
    // creation step.
    FakeForgejoAdmin fake;
    fake.addRepo("team", "tool");
    fake.forge().on(c.method, c.path, c.answer);
    CapturedIo capture;
    prepare(capture, fake);
    auto opts = options({"korva-slot-1", "korva-slot-2"});
    // options() fills in the fixture's server, which is not the one used here.
    opts.host = fake.host();
    opts.repos = {"team/tool"};
    opts.save = true;
    auto status = runForgejoProvision(opts, capture.io);
    ASSERT_FALSE(status) << c.message;
    // The mark at the end takes three bytes in UTF-8, so three are cut off before comparing. What
    // follows it is the JSON parser's own wording.
    if (c.message.ends_with("…"))
      EXPECT_TRUE(status.error().message().starts_with(c.message.substr(0, c.message.size() - 3)))
          << status.error().message();
    else
      EXPECT_EQ(status.error().message(), c.message);
    // A token is shown by Forgejo once, when it is made. Losing it because a later grant fails
    // would leave a token nobody can use, so it is still printed and saved.
    std::string token = c.tokenMade ? fake.tokens("korva-slot-1-bot").back().second : "";
    EXPECT_EQ(capture.out.str(),
              c.tokenMade ? kTableHead + tableRow("korva-slot-1", "korva-slot-1-bot", "yes", token) : "")
        << c.message;
    EXPECT_EQ(std::filesystem::exists(credentials), c.tokenMade) << c.message;
    if (c.tokenMade) EXPECT_NE(testing::readFile(credentials).find(token), std::string::npos);
    // The path is shared by all cases, so a file left here would spoil the next case's check.
    // Removing a file that does not exist is no error.
    std::filesystem::remove(credentials);
    // The first failure ends the run: nothing is asked about the second slot.
    for (const auto& r : fake.requests()) EXPECT_EQ(r.path.find("korva-slot-2"), std::string::npos) << r.path;
  }
}

// The account is looked up by name, not in the first page of a search (which Forgejo may not even filter);
// one that still turns up at creation ("already exists") counts as existing.
TEST_F(ForgejoProvision, AnExistingUserIsFoundWhereverASearchWouldListIt) {
  // Enough other accounts that the wanted ones would not be among the first results of a listing.
  for (int i = 0; i < 60; ++i) forge.addUser(fmt::format("user-{:02}", i));
  forge.addUser("korva-slot-1-bot");
  forge.addUser("korva-slot-2-bot");
  // The lookup denies a user that exists. The run then tries to create it, is told that the name
  // is taken, and goes on as for an existing user, so the table says "no".
  forge.forge().on(
      "GET", "users/korva-slot-2-bot",
      jsonResponse(404, R"({"message":"user redirect does not exist [name: korva-slot-2-bot]"})"));
  ASSERT_TRUE(runForgejoProvision(options({"korva-slot-1", "korva-slot-2"}), io.io)) << io.err.str();
  EXPECT_EQ(io.out.str(),
            kTableHead + tableRow("korva-slot-1", "korva-slot-1-bot", "no", lastToken("korva-slot-1-bot")) +
                tableRow("korva-slot-2", "korva-slot-2-bot", "no", lastToken("korva-slot-2-bot")));
  EXPECT_TRUE(forge.forge().server().requestsTo("POST", "/api/v1/admin/users").size() == 1u)
      << "only the account the lookup missed is created";
}

// Both runs have the same clock, so the names agree in their time and differ in the random part
// alone.
TEST_F(ForgejoProvision, TwoRunsInOneSecondEachGetAToken) {
  ASSERT_TRUE(runForgejoProvision(options({"korva-slot-1"}), io.io));
  CapturedIo again;
  prepare(again, forge);
  ASSERT_TRUE(runForgejoProvision(options({"korva-slot-1"}), again.io)) << again.err.str();
  auto tokens = forge.tokens("korva-slot-1-bot");
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_NE(tokens[0].first, tokens[1].first);
}

TEST_F(ForgejoProvision, SaveMergesIntoTheCredentialsFile) {
  // The file holds a slot to be renewed, with fields of another service, and a slot this run does
  // not touch. Both kinds of foreign data must survive.
  testing::writeFile(credentials,
                     R"({"korva-slot-1":{"forgejo_token":"old","matrix_token":"mt","matrix_mxid":"@m:x"},)"
                     R"("other":{"forgejo_token":"o"}})");
  auto opts = options({"korva-slot-1", "korva-slot-2"});
  opts.save = true;
  ASSERT_TRUE(runForgejoProvision(opts, io.io));
  EXPECT_EQ(io.err.str(), "");
  // The old token is replaced, the user name is put in after it, and the new slot is placed
  // between the two others, not at the end.
  EXPECT_EQ(testing::readFile(credentials),
            "{\n  \"korva-slot-1\": {\n    \"forgejo_token\": \"" + lastToken("korva-slot-1-bot") +
                "\",\n    \"forgejo_username\": \"korva-slot-1-bot\",\n    \"matrix_token\": \"mt\",\n"
                "    \"matrix_mxid\": \"@m:x\"\n  },\n  \"korva-slot-2\": {\n    \"forgejo_token\": \"" +
                lastToken("korva-slot-2-bot") +
                "\",\n    \"forgejo_username\": \"korva-slot-2-bot\"\n  },\n"
                "  \"other\": {\n    \"forgejo_token\": \"o\"\n  }\n}\n");
  // The passwords serve just to get the tokens and are not written down.
  for (const std::string& seen : forge.passwordsSeen())
    EXPECT_EQ(testing::readFile(credentials).find(seen), std::string::npos);
}

// Tokens that could not be saved are printed, and the run then fails so that scripts notice.
TEST_F(ForgejoProvision, AFailedSaveWarnsGoesOnAndFailsAfterPrinting) {
  // A file that cannot be parsed cannot be merged into. It is left as it is, which the last check
  // confirms, because overwriting it would lose whatever it holds.
  testing::writeFile(credentials, "{not json");
  auto opts = options({"korva-slot-1", "korva-slot-2"});
  opts.save = true;
  auto status = runForgejoProvision(opts, io.io);
  ASSERT_FALSE(status);
  // The final error names the slots in the order of the run; the reason for each is in its
  // warning.
  EXPECT_EQ(status.error().message(), "could not save credentials for korva-slot-1, korva-slot-2");
  std::string warning = "warning: could not save credentials for korva-slot-";
  std::string err = io.err.str();
  EXPECT_TRUE(err.starts_with(warning + "1: parsing " + credentials + ": json: ")) << err;
  EXPECT_NE(err.find("\n" + warning + "2: parsing "), std::string::npos) << err;
  // One line for each slot: the first failed save does not keep the second slot from being
  // provisioned and tried.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2);
  EXPECT_EQ(io.out.str(),
            kTableHead + tableRow("korva-slot-1", "korva-slot-1-bot", "yes", lastToken("korva-slot-1-bot")) +
                tableRow("korva-slot-2", "korva-slot-2-bot", "yes", lastToken("korva-slot-2-bot")));
  EXPECT_EQ(testing::readFile(credentials), "{not json");
}

}  // namespace
}  // namespace korva::forgejo
