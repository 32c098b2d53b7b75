// Bad input for every HTTP handler of both daemons (wrong types, truncated and oversized bodies, invalid
// UTF-8, slow clients) and invalid flags and arguments for every command: a clear error, and nothing
// written.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "support/fake_http_server.h"
#include "support/fake_slot.h"
#include "support/latency_probe.h"
#include "support/run_korva.h"
#include "support/temp_dir.h"
#include "support/trickling_client.h"

namespace korva::testing {
namespace {

using namespace std::chrono_literals;

// Runs the built program as a child process and checks that bad input is answered with an exact
// error and leaves no trace. The two daemon tests share one path: start the daemon beside fakes of
// its peers, wait for its ready line on standard error, send a table of bad requests, then compare
// files, views and fakes with what they were before, and stop it with SIGTERM. The two command
// tests run to completion with a fresh HOME that must stay empty. readAll returns an empty string
// for a file that cannot be opened, so a missing file and an empty one compare equal.
std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Sends the bytes as they are on a fresh connection, closes the sending side, and returns the whole
// answer: for requests an HTTP client library will not send (bodies shorter than announced).
std::string rawExchange(int port, const std::string& bytes) {
  // Close-on-exec keeps this descriptor out of child processes started meanwhile; an inherited
  // copy would hold the connection open after close.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // An empty result means that no answer came, be it from a failed connection or from a peer that
  // closed without replying.
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (fd >= 0) ::close(fd);
    return "";
  }
  // The limit applies to one read, not to the whole exchange: after 10 seconds of silence read
  // fails and the loop below ends, so a mute server cannot hang the test.
  timeval limit{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  (void)!::write(fd, bytes.data(), bytes.size());
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buffer[4096];
  // Reads until the peer closes (0) or a read fails or times out (-1). The cast is sound because
  // the loop body runs with n above 0.
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  return answer;
}

// The announced length is written as given and not checked against the body. With a larger value
// the server waits for bytes that never come, until rawExchange closes the sending side.
std::string truncatedPost(const std::string& path, const std::string& body, size_t announced) {
  return fmt::format(
      "POST {} HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}", path,
      announced, body);
}

// One row of a request table. The path is appended to the daemon's base URL, and the answer is the
// complete expected body, including its final newline.
struct BadRequest {
  std::string method, path, body;
  int status;
  std::string answer;
};

// The bytes 0xff and 0xfe occur nowhere in UTF-8, and 0xc3 opens a two-byte sequence that a
// following quote or the end of the text leaves unfinished.
const std::string kInvalidUtf8 = "\xff\xfe\xc3";

TEST(BadInput, DispatcherHandlersRefuseBadInputAndChangeNothing) {
  TempDir dir;
  const std::string stateFile = dir.file("state.json");
  FakeSlot slot("slot-1");
  FakeHttpServer forgejo;
  // The port is picked before the process starts because the command line needs it twice, in
  // --port and in --self-url.
  const int port = freePort();
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  // Declared after the fakes and the temporary directory, so it is destroyed before them and the
  // daemon's peers outlive its handle.
  KorvaProcess dispatcher(
      KorvaInvocation{.args = {"dispatcher", "run", "--no-relay", "--port", std::to_string(port),
                               "--self-url", url, "--forgejo-url", forgejo.url(), "--forgejo-token", "t",
                               "--state-file", stateFile, "--slot", "slot-1=" + slot.url()}});
  // Requests sent before this line appears could find no listener, so the test stops here if it
  // never comes.
  ASSERT_TRUE(dispatcher->waitForErr("dispatcher: listening on")) << dispatcher->err();
  // A state to compare against: one opened pull request recorded and saved.
  ASSERT_EQ(httpCall("POST", url + "/slot/opened-pr", R"({"slot":"slot-1","pr":3})").status, 200);
  // Both snapshots are taken after the 200 above. The byte-for-byte comparison at the end
  // therefore also needs the save to be finished when that answer arrives.
  const std::string savedState = readAll(stateFile);
  const std::string slotsView = httpCall("GET", url + "/slots").body;

  // Large enough for the dispatcher's 413 answers; the listener test needs a body of over 1 MiB
  // for the same answer.
  const std::string bigString(70000, 'x');
  // Wrong type, wrong range and missing field share one answer per handler: a pr of "7", 7.5, -7
  // or 99999999999999999999 (beyond 64 bits) reads like no pr at all. Invalid UTF-8 inside a
  // closed JSON string is expected to get as far as the slot lookup, hence 404 for it on
  // /slot/free, while the unclosed string on /wakeup gives 400.
  const BadRequest cases[] = {
      {"POST", "/wakeup", R"({"event":"issue_comment","issue":"42"})", 400, "invalid JSON\n"},
      {"POST", "/wakeup",
       R"({"event":"issue_comment","repo":"opsowner/korva","issue":4.5,"comment":"/claude x"})", 400,
       "invalid JSON\n"},
      {"POST", "/wakeup", R"({"event":"issue_comment","issue":1e30})", 400, "invalid JSON\n"},
      {"POST", "/wakeup", R"({"event":["issue_comment"]})", 400, "invalid JSON\n"},
      {"POST", "/wakeup", "[]", 400, "invalid JSON\n"},
      {"POST", "/wakeup", "", 400, "invalid JSON\n"},
      {"POST", "/wakeup", R"({"event":"issue_comment","comment":"/claude )" + bigString + "\"}", 413,
       "request body too large\n"},
      {"POST", "/wakeup", "{\"event\":\"" + kInvalidUtf8, 400, "invalid JSON\n"},
      {"POST", "/slot/free", R"({"slot":5})", 400, "slot is required\n"},
      {"POST", "/slot/free", R"({"slot":null})", 400, "slot is required\n"},
      {"POST", "/slot/free", R"({"slot":"slo)", 400, "slot is required\n"},
      {"POST", "/slot/free", "{\"slot\":\"" + kInvalidUtf8 + "\"}", 404, "unknown slot\n"},
      {"POST", "/slot/free", "{\"slot\":\"" + bigString + "\"}", 413, "request body too large\n"},
      {"POST", "/slot/opened-pr", R"({"slot":"slot-1","pr":"7"})", 400, "slot and pr are required\n"},
      {"POST", "/slot/opened-pr", R"({"slot":"slot-1","pr":7.5})", 400, "slot and pr are required\n"},
      {"POST", "/slot/opened-pr", R"({"slot":"slot-1","pr":-7})", 400, "slot and pr are required\n"},
      {"POST", "/slot/opened-pr", R"({"slot":"slot-1","pr":99999999999999999999})", 400,
       "slot and pr are required\n"},
      {"POST", "/slot/opened-pr", R"({"slot":"slot-1"})", 400, "slot and pr are required\n"},
      {"POST", "/slot/opened-pr", R"({"slot":"slot-9","pr":7})", 404, "unknown slot\n"},
      {"POST", "/broadcast", "[1,2]", 400, "invalid JSON\n"},
      {"POST", "/broadcast", R"({"message":)", 400, "invalid JSON\n"},
      {"POST", "/broadcast", R"({"message":")" + bigString + "\"}", 413, "request body too large\n"},
      {"PUT", "/slot/free", R"({"slot":"slot-1"})", 405, "method not allowed\n"},
      {"DELETE", "/queue", "", 405, "method not allowed\n"},
  };
  for (const auto& c : cases) {
    HttpAnswer answer = httpCall(c.method, url + c.path, c.body);
    // EXPECT lets the remaining rows run after a mismatch, and the body is cut to 80 characters so
    // that a 70000-character one does not flood the report.
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.path << " " << c.body.substr(0, 80);
    EXPECT_EQ(answer.body, c.answer) << c.method << " " << c.path << " " << c.body.substr(0, 80);
  }
  // Bodies cut short by the client: refused (400) or dropped with the connection, never handled.
  const std::string cut =
      R"({"event":"issue_comment","repo":"opsowner/korva","issue":42,"user":"a","comment":"/claude go"})";
  // The first two bodies are complete JSON values, so a server that acted on the bytes received,
  // without regard to the announced length, would parse them. The other two also break off inside
  // the value.
  const std::pair<std::string, std::string> cutBodies[] = {{"/wakeup", cut},
                                                           {"/broadcast", cut},
                                                           {"/slot/free", R"({"slot":"slo)"},
                                                           {"/slot/opened-pr", R"({"slot":"slot-1","pr":4)"}};
  for (const auto& [path, body] : cutBodies) {
    // Announces 50 bytes more than are sent, so the request stays incomplete however long the body
    // is.
    std::string answer = rawExchange(port, truncatedPost(path, body, body.size() + 50));
    EXPECT_TRUE(answer.empty() || answer.starts_with("HTTP/1.1 400")) << path << ": " << answer;
  }

  // A client that never finishes its request holds nothing up.
  {
    // The slow client is declared before the probe and so outlives it: its connection stays open
    // for the whole measurement and goes away at the end of this block.
    TricklingClient slowClient(port);
    LatencyProbe probe(url, {"/healthz", "/slots"});
    ASSERT_TRUE(httpCall("GET", url + "/healthz").status == 200);
    std::this_thread::sleep_for(300ms);  // lets the probe take a few rounds beside the slow client
    probe.stop();
    // Without this check, zero probe failures would prove nothing if the slow client had never got
    // going.
    EXPECT_TRUE(slowClient.started());
    EXPECT_EQ(probe.failures(), 0) << probe.describe();
  }

  // These checks come before SIGTERM because two of them ask the running dispatcher. Together they
  // cover the saved file, the slot view, the queue and both outgoing directions, to the slot and
  // to Forgejo.
  EXPECT_EQ(readAll(stateFile), savedState);
  EXPECT_EQ(httpCall("GET", url + "/slots").body, slotsView);
  EXPECT_EQ(httpCall("GET", url + "/queue").body, "[]\n");
  EXPECT_TRUE(slot.messages().empty());
  EXPECT_TRUE(forgejo.requests().empty());
  dispatcher->signal(SIGTERM);
  EXPECT_EQ(dispatcher->wait(10s), 0);
}

TEST(BadInput, ListenerHandlersRefuseBadInputAndWriteNothing) {
  TempDir dir;
  FakeHttpServer relay;
  // The relay's answers are set before the listener starts, so a registration sent during start-up
  // already finds them.
  relay.on("POST", "/register", FakeResponse{201, ""});
  relay.on("DELETE", "/register", FakeResponse{204, ""});
  const int port = freePort();
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  const std::string log = dir.file("wakeup.log");
  KorvaProcess listener(
      KorvaInvocation{.args = {"agent", "wakeup", "--all", "--relay", relay.url(), "--url", url + "/wakeup",
                               "--port", std::to_string(port), "--slot", "korva-slot-7", "--log-file", log}});
  ASSERT_TRUE(listener->waitForErr("wakeup listener ready on")) << listener->err();

  // The oversized body is 1048576 characters plus 13 bytes of JSON around them, 1048589 in all,
  // just over 1 MiB. The last two rows use a known path with the wrong method and expect 405
  // rather than a complaint about the empty body.
  const BadRequest cases[] = {
      {"POST", "/wakeup", R"({"event":"dispatch")", 400, "event body is not valid JSON\n"},
      {"POST", "/wakeup", "", 400, "event body is not valid JSON\n"},
      {"POST", "/wakeup", "{\"event\":\"" + kInvalidUtf8 + "\"", 400, "event body is not valid JSON\n"},
      {"POST", "/wakeup", "{\"intent\":\"" + std::string(1 << 20, 'x') + "\"}", 413,
       "request body too large\n"},
      {"POST", "/pending", "", 405, "method not allowed\n"},
      {"GET", "/wakeup", "", 405, "method not allowed\n"},
  };
  for (const auto& c : cases) {
    HttpAnswer answer = httpCall(c.method, url + c.path, c.body);
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.path << " " << c.body.substr(0, 80);
    EXPECT_EQ(answer.body, c.answer) << c.method << " " << c.path << " " << c.body.substr(0, 80);
  }
  // A body cut short is used as far as it came (a complete JSON value is an event); cut inside the value,
  // it is refused.
  std::string answer = rawExchange(port, truncatedPost("/wakeup", R"({"event":"dispatch","inte)", 100));
  // The body sent is 25 bytes of an announced 100 and ends inside a key. Either an error answer or
  // a dropped connection passes; a 200 would mean the fragment was taken as an event.
  EXPECT_FALSE(answer.starts_with("HTTP/1.1 200")) << answer;

  // Nothing may be logged or left pending. The log check also passes if the file was never
  // created.
  EXPECT_EQ(readAll(log), "");
  EXPECT_EQ(httpCall("GET", url + "/pending").body, "[]\n");
  listener->signal(SIGTERM);
  EXPECT_EQ(listener->wait(10s), 0);
}

// Every command path of the tree, from the help output ("Available Commands:" sections).
std::vector<std::vector<std::string>> commandPaths(const std::vector<std::string>& prefix = {}) {
  std::vector<std::string> args = prefix;
  args.push_back("--help");
  // Calls itself once per listed command: the empty prefix asks the program itself for help, then
  // {"dispatcher"} asks for the help of that group, and so on until a help text lists no commands.
  KorvaRun help = runKorva(args);
  std::vector<std::vector<std::string>> paths;
  std::istringstream lines(help.out);
  bool inCommands = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("Available Commands:")) {
      inCommands = true;
      continue;
    }
    if (!inCommands) continue;
    // The section ends at the first blank or unindented line, which keeps indented flag lines
    // further down from being read as commands.
    if (line.empty() || line[0] != ' ') {
      inCommands = false;
      continue;
    }
    std::istringstream words(line);
    std::string name;
    words >> name;
    // These two are left out with everything below them, so the unknown-flag test does not run
    // them.
    if (name == "help" || name == "completion") continue;
    std::vector<std::string> path = prefix;
    path.push_back(name);
    auto children = commandPaths(path);
    // A group stands for its leaves: "dispatcher" with a child "run" yields {"dispatcher", "run"}
    // and no entry for "dispatcher" alone.
    if (children.empty()) paths.push_back(path);
    paths.insert(paths.end(), children.begin(), children.end());
  }
  return paths;
}

TEST(BadInput, EveryCommandRefusesAnUnknownFlagAndWritesNothing) {
  const auto paths = commandPaths();
  // If the help layout changed and the parser found nothing, the loop below would pass without
  // running a command; this lower bound turns that into a failure.
  ASSERT_GT(paths.size(), 20u);
  for (const auto& path : paths) {
    // A new directory per command, so a stray file is blamed on the command that wrote it.
    TempDir home;
    std::vector<std::string> args = path;
    args.push_back("--no-such-flag");
    KorvaRun run = runKorva(args, {{"HOME", home.path()}});
    std::string joined;
    for (const auto& word : path) joined += word + " ";
    EXPECT_EQ(run.exitStatus, 1) << joined;
    EXPECT_EQ(run.out, "") << joined;
    EXPECT_TRUE(run.err.starts_with("Error: unknown flag: --no-such-flag\n")) << joined << run.err;
    EXPECT_TRUE(std::filesystem::is_empty(home.path())) << joined << "wrote into HOME";
  }
}

TEST(BadInput, InvalidFlagValuesAndArgumentsGiveAClearError) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // The rows cover values that do not parse ("1x" has a digit but trailing text), a port above
  // 65535, a wrong argument count, a missing choice of flags and a slot with an empty name.
  const Case cases[] = {
      {{"dispatcher", "run", "--port", "abc"}, R"(invalid argument "abc" for "--port" flag)"},
      {{"dispatcher", "broadcast", "--dispatcher-port", "1x"},
       R"(invalid argument "1x" for "--dispatcher-port" flag)"},
      {{"agent", "wakeup", "--all", "--port", "99999", "--url", "http://x/wakeup"}, "invalid --port 99999"},
      {{"agent", "wakeup", "--issue", "x"}, R"(invalid argument "x" for "--issue" flag)"},
      {{"agent", "opened-pr", "--slot", "s", "abc"}, R"(pr must be a positive integer, got "abc")"},
      {{"agent", "opened-pr", "--slot", "s"}, "accepts 1 arg(s), received 0"},
      {{"agent", "register", "--all", "--url", "http://x"}, "one of --issue or --branch is required"},
      {{"dispatcher", "run", "--slot", "=http://a"}, R"(invalid --slot "=http://a": expected name=URL)"},
  };
  for (const auto& c : cases) {
    TempDir home;
    KorvaRun run = runKorva(c.args, {{"HOME", home.path()}});
    EXPECT_EQ(run.exitStatus, 1) << c.error;
    EXPECT_EQ(run.out, "") << c.error;
    // Compares the beginning of standard error, so whatever follows the message is left open.
    EXPECT_TRUE(run.err.starts_with("Error: " + c.error)) << run.err;
    EXPECT_TRUE(std::filesystem::is_empty(home.path())) << c.error << ": wrote into HOME";
  }
}

}  // namespace
}  // namespace korva::testing
