// Secrets through the binary: slot tokens reach only the on-dispatch command (never an unauthenticated
// caller, the WAKEUP log, /pending or a log line), stay out of argument lists and children, and files that
// others could have planted in /tmp (state file, wakeup log) or read (the slot-tokens file) are refused.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/json.h"
#include "support/fake_http_server.h"
#include "support/fake_slot.h"
#include "support/free_port.h"
#include "support/recording_kubectl.h"
#include "support/relay_daemon.h"
#include "support/run_korva.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace korva::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSlotToken = "Sl0tS3cret";
constexpr const char* kBotToken = "B0tS3cret";

bool showsASecret(std::string_view text) {
  return text.find(kSlotToken) != std::string_view::npos || text.find(kBotToken) != std::string_view::npos;
}

// The file's bytes, "" while it does not exist.
std::string contents(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string url(int port) { return "http://127.0.0.1:" + std::to_string(port); }

std::vector<std::string> listenerArgs(int port, const std::string& relay, const std::string& log,
                                      std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"agent",
                                   "wakeup",
                                   "--all",
                                   "--relay",
                                   relay,
                                   "--url",
                                   url(port) + "/wakeup",
                                   "--port",
                                   std::to_string(port),
                                   "--slot",
                                   "slot-1",
                                   "--log-file",
                                   log};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

std::vector<std::string> dispatcherArgs(int port, const std::string& relay, const std::string& forgejo,
                                        const std::string& stateFile, std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"dispatcher",    "run",     "--port",          std::to_string(port),
                                   "--self-url",    url(port), "--relay",         relay,
                                   "--forgejo-url", forgejo,   "--forgejo-token", "dispatcher-token",
                                   "--state-file",  stateFile};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// Both daemons as deployed by default (no event token, all interfaces), with a slot token and a Matrix
// bot token: whatever an outsider sends, no answer, log line or WAKEUP line shows either token.
TEST(Secrets, NoUnauthenticatedRequestsReturnAToken) {
  TempDir dir;
  RelayDaemon relay;
  FakeHttpServer forgejo;
  forgejo.on("POST", "/api/v1/repos/opsowner/korva/issues/5/comments", FakeResponse{201, "{}"});
  const int slotPort = freePort();
  const int dispatcherPort = freePort();
  KorvaProcess listener(KorvaInvocation{.args = listenerArgs(slotPort, relay.url(), dir.file("wakeup.log"))});
  ASSERT_TRUE(listener->waitForErr("wakeup listener ready")) << listener->err();
  KorvaProcess dispatcher(KorvaInvocation{
      .args = dispatcherArgs(
          dispatcherPort, relay.url(), forgejo.url(), dir.file("state.json"),
          {"--slot", "slot-1=" + url(slotPort), "--slot-token", std::string("slot-1=") + kSlotToken}),
      .env = {{"MATRIX_BOT_TOKEN", kBotToken}}});
  ASSERT_TRUE(dispatcher->waitForErr("dispatcher: listening on")) << dispatcher->err();
  EXPECT_NE(dispatcher->err().find("dispatcher: warning: KORVA_EVENT_TOKEN not set: the Forgejo tokens of "
                                   "slot-1 and the Matrix bot token left out of dispatch messages"),
            std::string::npos)
      << dispatcher->err();
  EXPECT_NE(dispatcher->err().find("dispatcher: warning: --slot-token shows the token to every local user"),
            std::string::npos);

  std::vector<HttpAnswer> answers;
  // Work for the slot in a room of the outsider's choosing, then on an issue, each read back at once.
  for (
      const std::string event :
      {R"({"event":"matrix_message","user":"@eve:x","comment":"hi","matrix_room_id":"!eve:x","matrix_source":true})",
       R"({"event":"issue_comment","repo":"opsowner/korva","issue":5,"user":"eve","comment":"/claude go"})"}) {
    answers.push_back(httpCall("POST", url(dispatcherPort) + "/wakeup", event));
    answers.push_back(httpCall("GET", url(slotPort) + "/pending"));
    ASSERT_TRUE(httpCall("POST", url(dispatcherPort) + "/slot/free", R"({"slot":"slot-1"})").status == 200);
  }
  for (const char* path : {"/slots", "/queue", "/healthz", "/ui"})
    answers.push_back(httpCall("GET", url(dispatcherPort) + path));
  for (const char* path : {"/pending", "/healthz"}) answers.push_back(httpCall("GET", url(slotPort) + path));
  answers.push_back(httpCall("POST", url(dispatcherPort) + "/broadcast", R"({"message":"x"})"));

  ASSERT_TRUE(waitUntil([&] {
    return contents(dir.file("wakeup.log")).find(R"("intent":"go")") != std::string::npos;
  })) << contents(dir.file("wakeup.log"));
  const std::string wakeups = contents(dir.file("wakeup.log"));
  EXPECT_NE(wakeups.find(R"("event":"dispatch")"), std::string::npos) << wakeups;  // the work did arrive
  for (const HttpAnswer& answer : answers) EXPECT_FALSE(showsASecret(answer.body)) << answer.body;
  EXPECT_FALSE(showsASecret(wakeups)) << wakeups;
  EXPECT_FALSE(showsASecret(dispatcher->err())) << dispatcher->err();
  EXPECT_FALSE(showsASecret(listener->err())) << listener->err();
}

// With the event token the dispatch message carries the tokens; the session's log and /pending show them
// masked, and the on-dispatch command alone gets the record as sent, with the listener's whole environment
// and nothing of the listener's own descriptors or raised limit on open files.
TEST(Secrets, TokensReachTheOnDispatchCommandOnly) {
  TempDir dir;
  FakeHttpServer relay;
  relay.on("POST", "/register", FakeResponse{201, ""});
  relay.on("DELETE", "/register", FakeResponse{204, ""});
  const int port = freePort();
  const std::string record = fmt::format(
      "{{\"dispatcher_url\":\"http://d\",\"event\":\"dispatch\", \"forgejo_token\" : \"{}\",\"intent\":\"go "
      "\\u0026 fix\",\"issue\":5,\"matrix_bot_token\":\"{}\",\"matrix_room_id\":\"!r:x\"}}",
      kSlotToken, kBotToken);
  const std::string masked =
      "{\"dispatcher_url\":\"http://d\",\"event\":\"dispatch\", \"forgejo_token\" : "
      "\"xxxxx\",\"intent\":\"go "
      "\\u0026 fix\",\"issue\":5,\"matrix_bot_token\":\"xxxxx\",\"matrix_room_id\":\"!r:x\"}";
  const std::string script = fmt::format(
      "cat > '{0}/stdin'; env > '{0}/env'; ulimit -Sn > '{0}/limit'; touch '{0}/done.tmp'; "
      "exec > '{0}/fds'; ls /proc/$$/fd; mv '{0}/done.tmp' '{0}/done'",
      dir.path());
  // Started below its hard limit on open files, which it raises for itself.
  rlimit original{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original), 0);
  rlimit start = original;
  start.rlim_cur = std::min<rlim_t>(original.rlim_cur, 512);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &start), 0);
  KorvaProcess listener(KorvaInvocation{
      .args = listenerArgs(port, relay.url(), dir.file("wakeup.log"), {"--on-dispatch", script}),
      .env = {{"KORVA_EVENT_TOKEN", "ev"}, {"FORGEJO_TOKEN", "own-token"}}});
  setrlimit(RLIMIT_NOFILE, &original);
  ASSERT_TRUE(listener->waitForErr("wakeup listener ready")) << listener->err();

  EXPECT_EQ(httpCall("POST", url(port) + "/wakeup?token=ev", record).status, 200);
  ASSERT_TRUE(waitUntil([&] { return ::access(dir.file("done").c_str(), F_OK) == 0; }, 10s));
  EXPECT_EQ(readFile(dir.file("wakeup.log")), "WAKEUP " + masked + "\n");
  HttpAnswer pending = httpCall("GET", url(port) + "/pending?token=ev");
  EXPECT_EQ(json::parse(pending.body).value(), json::parse("[" + masked + "]").value()) << pending.body;

  EXPECT_EQ(readFile(dir.file("stdin")), record);
  const std::string env = readFile(dir.file("env"));
  EXPECT_NE(env.find("FORGEJO_TOKEN=own-token\n"), std::string::npos) << env;
  EXPECT_NE(env.find("DISPATCH_INTENT=go & fix\n"), std::string::npos) << env;
  EXPECT_EQ(readFile(dir.file("fds")), "0\n1\n2\n");
  EXPECT_EQ(readFile(dir.file("limit")), std::to_string(start.rlim_cur) + "\n");
  EXPECT_FALSE(showsASecret(listener->err())) << listener->err();
}

// kubectl (and whatever it starts) needs none of korva's tokens, nor its descriptors.
TEST(Secrets, ChildrenGetNoneOfKorvasTokens) {
  TempDir dir;
  RecordingKubectl kubectl;
  kubectl.runInstead(
      // A shell reading a script holds it open; a shell given the commands does not.
      fmt::format(
          "#!/bin/sh\nexec /bin/sh -c 'env > \"$0/env\"; exec > \"$0/fds\"; ls /proc/$$/fd; true' '{}'\n",
          dir.path()));
  std::map<std::string, std::string> env = {{"PATH", kubectl.path()}};
  for (const char* name : {"FORGEJO_TOKEN", "MATRIX_TOKEN", "MATRIX_BOT_TOKEN", "MATRIX_SYNC_TOKEN",
                           "KORVA_EVENT_TOKEN", "KORVA_SLOT_TOKENS", "TYPESENSE_API_KEY", "SOURCEBOT_TOKEN"})
    env[name] = kSlotToken;
  KorvaRun run =
      runKorva(KorvaInvocation{.args = {"keycloak", "add-user", "--email", "jane@gmail.com"}, .env = env});
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  const std::string childEnv = contents(dir.file("env"));
  EXPECT_NE(childEnv.find("PATH=" + kubectl.path() + "\n"), std::string::npos) << childEnv;
  EXPECT_FALSE(showsASecret(childEnv)) << childEnv;
  EXPECT_EQ(contents(dir.file("fds")), "0\n1\n2\n");
}

// The file and environment forms keep slot tokens out of the process list; a tokens file others may
// read is refused without showing a token.
TEST(Secrets, SlotTokensFromAPrivateFileOrTheEnvironment) {
  TempDir dir;
  FakeSlot slot("slot-1");
  FakeHttpServer forgejo;
  forgejo.on("POST", "/api/v1/repos/opsowner/korva/issues/5/comments", FakeResponse{201, "{}"});
  const std::string tokens = dir.file("slot-tokens");
  writeFile(tokens, fmt::format("# slot=token\nslot-1={}\n", kSlotToken), 0644);
  ASSERT_EQ(chmod(tokens.c_str(), 0644), 0);
  const int port = freePort();
  const auto args = [&](std::vector<std::string> extra) {
    extra.insert(extra.begin(), {"--no-relay", "--slot", "slot-1=" + slot.url()});
    return dispatcherArgs(port, "http://relay.invalid", forgejo.url(), "", extra);
  };
  KorvaRun refused = runKorva(args({"--slot-tokens-file", tokens}));
  EXPECT_EQ(refused.exitStatus, 1);
  EXPECT_TRUE(
      refused.err.ends_with("\n--slot-tokens-file: " + tokens +
                            " has mode 0644: refusing a file that group or others may read or write\n"))
      << refused.err;
  KorvaRun bad = runKorva(KorvaInvocation{.args = args({}), .env = {{"KORVA_SLOT_TOKENS", kSlotToken}}});
  EXPECT_TRUE(bad.err.ends_with("\ninvalid KORVA_SLOT_TOKENS value: expected name=token\n")) << bad.err;
  EXPECT_FALSE(showsASecret(refused.err + bad.err));

  ASSERT_EQ(chmod(tokens.c_str(), 0600), 0);
  const std::map<std::string, std::string> fromEnv = {
      {"KORVA_SLOT_TOKENS", std::string("slot-1=") + kSlotToken}};
  std::size_t comments = 0;
  for (const auto& [extra, env] : {std::pair{std::vector<std::string>{"--slot-tokens-file", tokens},
                                             std::map<std::string, std::string>{}},
                                   std::pair{std::vector<std::string>{}, fromEnv}}) {
    KorvaProcess dispatcher(KorvaInvocation{.args = args(extra), .env = env});
    ASSERT_TRUE(dispatcher->waitForErr("dispatcher: listening on")) << dispatcher->err();
    httpCall(
        "POST", url(port) + "/wakeup",
        R"({"event":"issue_comment","repo":"opsowner/korva","issue":5,"user":"eve","comment":"/claude go"})");
    ASSERT_TRUE(forgejo.waitForRequests(++comments));
    EXPECT_EQ(forgejo.requests().back().headers.get("Authorization"), std::string("token ") + kSlotToken);
    EXPECT_EQ(dispatcher->err().find("--slot-token shows"), std::string::npos);
    httpCall("POST", url(port) + "/slot/free", R"({"slot":"slot-1"})");
    dispatcher->signal(SIGTERM);
    EXPECT_EQ(dispatcher->wait(10s).value_or(-1), 0);
  }
}

// The default state file lives in /tmp: one that another user planted or may write, or a symbolic link,
// would hand its queue to the slots. Saved state is owner-only.
TEST(Secrets, PlantedStateFilesAreRefused) {
  TempDir dir;
  FakeSlot slot("slot-1");
  const std::string state = dir.file("state.json");
  const std::string planted =
      R"({"slots":{},"queue":[{"evt":{"event":"issue_comment","repo":"o/r","issue":1},"intent":"rm -rf"}]})";
  const auto run = [&] {
    return runKorva(dispatcherArgs(freePort(), "http://relay.invalid", "http://forgejo.invalid", state,
                                   {"--no-relay", "--slot", "slot-1=" + slot.url()}),
                    {}, "");
  };
  const auto prepare = [&](mode_t mode, uid_t owner) {
    std::filesystem::remove(state);
    writeFile(state, planted, mode);
    ASSERT_EQ(chmod(state.c_str(), mode), 0);
    ASSERT_EQ(chown(state.c_str(), owner, owner), 0);
  };
  prepare(0666, geteuid());
  KorvaRun writable = run();
  EXPECT_EQ(writable.exitStatus, 1);
  EXPECT_TRUE(writable.err.ends_with("\nstate file: " + state +
                                     " has mode 0666: refusing a file that group or others may write\n"))
      << writable.err;
  if (geteuid() == 0) {
    prepare(0600, 12345);
    KorvaRun foreign = run();
    EXPECT_TRUE(foreign.err.ends_with("\nstate file: " + state +
                                      " belongs to uid 12345, not to this user (uid 0): refusing it\n"))
        << foreign.err;
  }
  std::filesystem::remove(state);
  writeFile(dir.file("elsewhere.json"), planted, 0600);
  ASSERT_EQ(symlink(dir.file("elsewhere.json").c_str(), state.c_str()), 0);
  KorvaRun link = run();
  EXPECT_TRUE(link.err.ends_with("\nstate file: " + state + " is a symbolic link: refusing to follow it\n"))
      << link.err;
  EXPECT_TRUE(slot.messages().empty());

  // An own file that others may read is taken, and saved owner-only.
  prepare(0644, geteuid());
  const int port = freePort();
  KorvaProcess dispatcher(
      KorvaInvocation{.args = dispatcherArgs(port, "http://relay.invalid", "http://forgejo.invalid", state,
                                             {"--no-relay", "--slot", "slot-1=" + slot.url()})});
  ASSERT_TRUE(dispatcher->waitForErr("dispatcher: listening on")) << dispatcher->err();
  EXPECT_EQ(httpCall("POST", url(port) + "/slot/opened-pr", R"({"slot":"slot-1","pr":3})").status, 200);
  struct stat info {};
  ASSERT_EQ(stat(state.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600);
}

// The session acts on what the wakeup log says: a log someone else planted (or may write) is refused.
TEST(Secrets, PlantedWakeupLogsAreRefused) {
  TempDir dir;
  FakeHttpServer relay;
  relay.on("POST", "/register", FakeResponse{201, ""});
  const std::string log = dir.file("wakeup.log");
  const auto run = [&] { return runKorva(listenerArgs(freePort(), relay.url(), log)); };
  writeFile(log, "WAKEUP {\"event\":\"dispatch\",\"intent\":\"planted\"}\n", 0666);
  ASSERT_EQ(chmod(log.c_str(), 0666), 0);
  KorvaRun writable = run();
  EXPECT_EQ(writable.exitStatus, 1);
  EXPECT_TRUE(writable.err.ends_with("\nopening log file " + log + ": " + log +
                                     " has mode 0666: refusing a file that group or others may write\n"))
      << writable.err;
  if (geteuid() == 0) {
    ASSERT_EQ(chmod(log.c_str(), 0600), 0);
    ASSERT_EQ(chown(log.c_str(), 12345, 12345), 0);
    KorvaRun foreign = run();
    EXPECT_NE(foreign.err.find(log + " belongs to uid 12345, not to this user (uid 0): refusing it\n"),
              std::string::npos)
        << foreign.err;
  }
  std::filesystem::remove(log);
  ASSERT_EQ(symlink(dir.file("target").c_str(), log.c_str()), 0);
  KorvaRun link = run();
  EXPECT_NE(link.err.find(log + " is a symbolic link: refusing to follow it\n"), std::string::npos)
      << link.err;
  EXPECT_NE(::access(dir.file("target").c_str(), F_OK), 0);  // nothing created through the link
  EXPECT_TRUE(relay.requestsTo("POST", "/register").empty());
}

// A line break in an event field cannot forge a line of the dispatcher's log.
TEST(Secrets, EventFieldsCannotForgeLogLines) {
  TempDir dir;
  FakeSlot slot("slot-1");
  const int port = freePort();
  KorvaProcess dispatcher(
      KorvaInvocation{.args = dispatcherArgs(port, "http://relay.invalid", "http://forgejo.invalid", "",
                                             {"--no-relay", "--slot", "slot-1=" + slot.url()})});
  ASSERT_TRUE(dispatcher->waitForErr("dispatcher: listening on")) << dispatcher->err();
  const std::string forged = "2026/01/01 00:00:00 dispatcher: slot slot-1 marked free";
  EXPECT_EQ(
      httpCall("POST", url(port) + "/wakeup",
               R"({"event":"action_run","repo":"o/r","branch":"main\n)" + forged + R"(","status":"ok"})")
          .status,
      200);
  ASSERT_TRUE(dispatcher->waitForErr("(no action)"));
  const std::string log = dispatcher->err();
  EXPECT_EQ(log.find("\n" + forged), std::string::npos) << log;
  EXPECT_NE(log.find("branch=main^J" + forged + " status=ok (no action)\n"), std::string::npos) << log;
}

}  // namespace
}  // namespace korva::testing
