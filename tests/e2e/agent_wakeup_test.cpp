// `agent wakeup` through the binary: start-up, WAKEUP lines, filters, the pending queue, session delivery,
// the identity answer, the thought stream and the shutdown sequence, against a fake relay.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>

#include "base/environment.h"
#include "net/http_client.h"
#include "support/fake_http_server.h"
#include "support/free_port.h"
#include "support/held_server.h"
#include "support/raw_connection.h"
#include "support/run_korva.h"
#include "support/temp_dir.h"
#include "support/trickling_client.h"
#include "support/wait.h"

namespace korva::testing {
namespace {

using namespace std::chrono_literals;

// Counts occurrences that do not overlap: after each hit the search resumes past the whole piece,
// so "aa" is found twice in "aaaa". The piece must not be empty, because the search would then
// find the same position again without end.
size_t count(const std::string& text, std::string_view piece) {
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) ++n;
  return n;
}

// The number of threads of a running process.
int threadsOf(pid_t pid) {
  std::string status = readFile(fmt::format("/proc/{}/status", pid));
  // The newline in the search text ties the match to the start of a line. The number begins 9
  // characters on, the length of "\nThreads:", and atoi skips the blank in front of it. A status
  // text without that line gives -1.
  size_t at = status.find("\nThreads:");
  return at == std::string::npos ? -1 : std::atoi(status.c_str() + at + 9);
}

// Holds what a test needs to run a real listener process: a scripted relay, a free port, and a
// scratch directory for the log. A test may change port, slot or log first; then start() builds
// the command line from the current values, postEvent() and pending() talk to the listener over
// HTTP, and stop() ends it. The listener is not started in SetUp, so that tests can adjust those
// fields or run the binary in another way.
class AgentWakeup : public ::testing::Test {
 protected:
  void SetUp() override {
    relay.on("POST", "/register", FakeResponse{201, ""});
    relay.on("DELETE", "/register", FakeResponse{204, ""});
  }

  std::string listenerUrl() const { return fmt::format("http://127.0.0.1:{}/wakeup", port); }
  std::string base() const { return fmt::format("http://127.0.0.1:{}", port); }
  // The exact JSON text the relay must receive, for registering and for deregistering alike.
  std::string registration() const { return R"({"repo":"opsowner/korva","url":")" + listenerUrl() + R"("})"; }

  // Tests overwrite entries of this list by position: index 4 is the relay URL, index 8 the port,
  // and the last entry the log path. Adding or moving a flag here means adjusting those indexes.
  std::vector<std::string> args(std::vector<std::string> extra = {}) const {
    std::vector<std::string> all = {"agent",
                                    "wakeup",
                                    "--all",
                                    "--relay",
                                    relay.url(),
                                    "--url",
                                    listenerUrl(),
                                    "--port",
                                    std::to_string(port),
                                    "--slot",
                                    slot,
                                    "--log-file",
                                    log};
    // Extra flags go to the end, so back() is the log path only when no extras were given.
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  }

  // Starts the listener and waits until it answers.
  void start(std::vector<std::string> extra = {}, std::map<std::string, std::string> env = {}) {
    // The new process is created before the old KorvaProcess object is destroyed, so a test that
    // starts twice must first stop or kill the earlier listener to free the port. The env used
    // here is the parameter, which hides the fixture's member of the same name.
    listener = std::make_unique<KorvaProcess>(KorvaInvocation{.args = args(std::move(extra)), .env = env});
    // A failed ASSERT leaves only start(), not the test that called it, so the checks after the
    // call still run.
    ASSERT_TRUE((*listener)->waitForErr(fmt::format("wakeup listener ready on :{}\n", port)))
        << (*listener)->err();
    ASSERT_TRUE(waitUntil([&] {
      auto answer = send("GET", "/healthz");
      return answer && answer->status == 200;
    }));
  }

  // The body is dropped for GET. For other methods a body is always set, even when it is empty.
  Result<HttpResponse> send(const std::string& method, const std::string& path, std::string body = "") {
    HttpRequest request{.method = method, .url = base() + path};
    if (method != "GET") request.body = std::move(body);
    return HttpClient(env, {.timeout = 10s}).send(request);
  }

  void postEvent(const std::string& body) {
    auto answer = send("POST", "/wakeup", body);
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, "");
  }

  // Reading the queue also empties it, so each call changes what the next one sees. A failed
  // request gives "", which differs from the "[]\n" of an empty queue. ASSERT cannot be used in a
  // function that returns a value, hence ADD_FAILURE.
  std::string pending() {
    auto answer = send("GET", "/pending");
    if (!answer) {
      ADD_FAILURE() << answer.error().message();
      return "";
    }
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->headers.get("Content-Type"), "application/json");
    return answer->body;
  }

  // Sends SIGTERM and returns the exit status.
  int stop() {
    (*listener)->signal(SIGTERM);
    // The value -1 stands for a process still running after 10 seconds, so comparing the result
    // with an exit status fails as well.
    auto status = (*listener)->wait(10s);
    EXPECT_TRUE(status.has_value()) << "the listener did not stop";
    return status.value_or(-1);
  }

  SystemEnvironment env;
  FakeHttpServer relay;
  TempDir dir;
  // Chosen once per test, so a listener that is started again comes back on the same port.
  int port = freePort();
  std::string slot = "korva-slot-7";
  // Built from dir, so it has to be declared after it.
  std::string log = dir.file("wakeup.log");
  // Declared last and therefore destroyed first, while the relay and the scratch directory still
  // exist.
  std::unique_ptr<KorvaProcess> listener;
};

TEST_F(AgentWakeup, LogsEachEventAndDeregistersTheSameRecordOnSigterm) {
  start();
  const std::string first = R"({"event":"issue_comment","repo":"o/r","issue":4,"comment":"a <b> & c"})";
  // The odd spacing and the line break inside this body show that the log keeps an event byte for
  // byte instead of writing it out anew.
  const std::string second = "{ \"event\" : \"push\",\n \"x\": [1, 2] }";
  postEvent(first);
  postEvent(second);
  // There is no waiting here: the line must already be in the file when the sender gets its 200.
  EXPECT_EQ(readFile(log), "WAKEUP " + first + "\nWAKEUP " + second + "\n");
  struct stat info {};
  ASSERT_EQ(::stat(log.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  EXPECT_EQ(stop(), 0);
  EXPECT_EQ((*listener)->out(), "");
  // The whole error output is compared, which fixes the order of the steps: log file,
  // registration, ready line, and after the signal the deregistration.
  EXPECT_EQ((*listener)->err(), "logging to " + log + "\nregistered: relay=" + relay.url() +
                                    " repo=opsowner/korva url=" + listenerUrl() +
                                    "\nwakeup listener ready on :" + std::to_string(port) +
                                    "\nshutting down...\nderegistered\n");
  auto calls = relay.requests();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, "POST");
  EXPECT_EQ(calls[1].method, "DELETE");
  for (const auto& call : calls) {
    EXPECT_EQ(call.path, "/register");
    // The DELETE must carry the same record as the POST, since that is how this test ties the
    // deregistration to the registration.
    EXPECT_EQ(call.body, registration());
    EXPECT_EQ(call.headers.get("Content-Type"), "application/json");
  }
}

TEST_F(AgentWakeup, AppendsToAnExistingLogAndCanLogToStandardOutput) {
  writeFile(log, "earlier\n", 0644);
  start();
  postEvent(R"({"event":"dispatch"})");
  // The earlier content stays in front of the new line, so opening the log must not truncate it.
  EXPECT_EQ(readFile(log), "earlier\nWAKEUP {\"event\":\"dispatch\"}\n");
  EXPECT_EQ(stop(), 0);

  log = "";  // an explicit empty --log-file keeps WAKEUP lines on standard output
  start();
  postEvent(R"({"event":"dispatch"})");
  // Standard output is collected from another process and may lag behind the HTTP answer, so the
  // line is waited for, unlike the log file above.
  EXPECT_TRUE((*listener)->waitForOut("WAKEUP {\"event\":\"dispatch\"}\n"));
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ((*listener)->out(), "WAKEUP {\"event\":\"dispatch\"}\n");
  EXPECT_EQ((*listener)->err().find("logging to"), std::string::npos);
}

TEST_F(AgentWakeup, FiltersChooseWakeupLinesButEveryEventIsQueued) {
  start({"--events", " dispatch , ,action_run", "--workflows", "ci.yml"});
  // The list " dispatch , ,action_run" is trimmed, loses its blank entry and is printed sorted, as
  // action_run,dispatch.
  EXPECT_NE((*listener)->err().find("event filter: action_run,dispatch\nworkflow filter: ci.yml\n"),
            std::string::npos)
      << (*listener)->err();
  const std::string events[] = {
      R"({"event":"issue_comment","comment":"filtered by type"})",
      R"({"event":"action_run","workflow":"deploy.yml"})",
      R"({"event":"action_run","workflow":"ci.yml","status":"success"})",
      R"({"event":"dispatch","intent":"no workflow passes"})",
      R"({"event":"dispatch","workflow":"deploy.yml"})",
  };
  for (const auto& event : events) postEvent(event);
  // Event 0 fails on its type, and events 1 and 4 on their workflow deploy.yml. Event 2 matches
  // both filters. Event 3 names no workflow, and the workflow filter lets such events through.
  EXPECT_EQ(readFile(log), "WAKEUP " + events[2] + "\nWAKEUP " + events[3] + "\n");
  // All five are queued in order of arrival, whatever the filters said.
  EXPECT_EQ(pending(),
            "[" + events[0] + "," + events[1] + "," + events[2] + "," + events[3] + "," + events[4] + "]\n");
  EXPECT_EQ(stop(), 0);
}

// A sender delivers again what it did not hear had arrived: a repeat of a delivery is answered without a
// second WAKEUP line or queue entry. The dispatcher's work made of a comment shares the comment's id and
// is surfaced; events without an id are surfaced every time.
TEST_F(AgentWakeup, SurfacesEachDeliveryOnce) {
  start();
  const std::string comment =
      R"({"event":"issue_comment","issue":4,"comment":"/claude go","delivery":"d-7"})";
  const std::string work = R"({"event":"dispatch","intent":"go","issue":4,"delivery":"d-7"})";
  const std::string plain = R"({"event":"issue_comment","comment":"no id"})";
  // Six posts give four lines. The comment and the work share the id d-7 but differ in their event
  // type, so the id alone cannot decide what counts as a repeat.
  for (const auto* event : {&comment, &comment, &work, &work, &plain, &plain}) postEvent(*event);
  EXPECT_EQ(readFile(log),
            "WAKEUP " + comment + "\nWAKEUP " + work + "\nWAKEUP " + plain + "\nWAKEUP " + plain + "\n");
  EXPECT_EQ(pending(), "[" + comment + "," + work + "," + plain + "," + plain + "]\n");

  // A sender that did not hear back before the listener died sends again to the next one.
  (*listener)->signal(SIGKILL);
  // The process must be gone before the next start, or the new listener would find the port taken.
  ASSERT_TRUE((*listener)->wait(10s).has_value());
  start();
  postEvent(work);
  // The count stays at the four lines from before the kill: the new process knows that this work
  // was already surfaced, so that knowledge has to outlive the old one.
  EXPECT_EQ(count(readFile(log), "WAKEUP "), 4u);
  // (The drain before the kill may not have been taken off the journal yet: then it is queued once more.)
  EXPECT_LE(count(pending(), work), 1u);
  EXPECT_EQ(stop(), 0);
}

// A flag of separators only gives empty filters (nothing filtered), and the start-up lines say so.
TEST_F(AgentWakeup, FilterLinesFollowTheFlagsEvenWhenTheSetsAreEmpty) {
  // Once the blanks are trimmed and empty entries dropped, both lists are empty, yet both filter
  // lines are printed with nothing after the colon.
  start({"--events", " , ", "--workflows", ","});
  EXPECT_NE((*listener)->err().find("event filter: \nworkflow filter: \n"), std::string::npos)
      << (*listener)->err();
  const std::string event = R"({"event":"action_run","workflow":"deploy.yml"})";
  postEvent(event);
  EXPECT_EQ(readFile(log), "WAKEUP " + event + "\n");
  EXPECT_EQ(stop(), 0);
}

TEST_F(AgentWakeup, RefusesADetectedSlotWhosePortIsBeyondTheRange) {
  // The file is only there to bring the directory into being. The number is 2^32 + 1, which would
  // turn into 1 if it were cut to 32 bits and so pass for an ordinary slot.
  writeFile(dir.file("korva-slot-4294967297/.keep"), "");
  // Neither --slot nor --port is given, so the slot comes from the name of the working directory
  // and the port from its number.
  KorvaRun run = runKorva(
      KorvaInvocation{.args = {"agent", "wakeup", "--all", "--relay", relay.url(), "--url", listenerUrl()},
                      .dir = dir.file("korva-slot-4294967297")});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_TRUE(
      run.err.ends_with("\nslot \"korva-slot-4294967297\" has no usable listener port: its number puts the "
                        "port beyond 65535\n"))
      << run.err;
  EXPECT_TRUE(relay.requests().empty());
}

TEST_F(AgentWakeup, WithinTheWindowAfterADrainOnlyWhatNobodyTookIsQueued) {
  std::string fifo = dir.file("events.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  start({"--event-pipe", fifo});
  // This drain opens the window, though there was nothing to take.
  EXPECT_EQ(pending(), "[]\n");
  postEvent(R"({"event":"dispatch","intent":"nobody took it"})");  // no session reads the pipe
  // With O_NONBLOCK, opening a FIFO for reading succeeds at once, even when no writer has it open.
  // From here on the listener finds a reader.
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  postEvent(R"({"event":"dispatch","intent":"to the session"})");
  ::close(reader);
  // The second event went to the reader and, being inside the window, was not queued too. The
  // first had no taker and must still be here.
  EXPECT_EQ(pending(), "[{\"event\":\"dispatch\",\"intent\":\"nobody took it\"}]\n");
  EXPECT_EQ(pending(), "[]\n");
  EXPECT_EQ(stop(), 0);
}

// Reads the whole body of a large /pending answer only if asked; here the client goes away at once.
TEST_F(AgentWakeup, APendingAnswerTheClientNeverTookLeavesTheEventsQueued) {
  start();
  std::string big = R"({"event":"issue_comment","comment":")" + std::string(200000, 'x') + "\"}";
  // Twenty events of 200000 letters make an answer of about 4 MB, far more than a client that
  // reads nothing would normally have taken in before it closes.
  for (int i = 0; i < 20; ++i) postEvent(big);
  {
    RawConnection drain(port);
    drain.send("GET /pending HTTP/1.1\r\nHost: x\r\n\r\n");
  }  // a session killed while starting

  // Until the first answer is settled its events are held back, so a drain meanwhile finds none yet.
  std::ptrdiff_t received = 0;
  // Each round is itself a drain, so the total is summed over however many answers the events
  // arrive in. The loop gives up after 10 seconds and leaves the verdict to the comparison below.
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       received < 20 * 200000 && std::chrono::steady_clock::now() < deadline;) {
    auto answer = send("GET", "/pending");
    ASSERT_TRUE(answer);
    // The letter x occurs nowhere else in the events, so counting it measures exactly the comment
    // text.
    received += std::count(answer->body.begin(), answer->body.end(), 'x');
    if (received < 20 * 200000) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The sum must be exactly 4000000: less means events were lost, more means some were handed out
  // twice.
  EXPECT_EQ(received, 20 * 200000) << "queued events were lost";
  EXPECT_EQ(pending(), "[]\n");
  EXPECT_EQ(stop(), 0);
}

TEST_F(AgentWakeup, AnAnsweredEventSurvivesTheListenersDeath) {
  start();
  postEvent(R"({"event":"issue_comment","comment":"one"})");
  EXPECT_EQ(pending(), "[{\"event\":\"issue_comment\",\"comment\":\"one\"}]\n");
  // The 200 for this event is the listener's promise to keep it. The kill that follows leaves no
  // time for an orderly shutdown, so the event must already be on disk.
  postEvent(R"({"event":"issue_comment","comment":"two"})");
  (*listener)->signal(SIGKILL);
  ASSERT_TRUE((*listener)->wait(10s).has_value());
  struct stat info {};
  // The journal lies next to the log, under the same name with .pending added, and is readable by
  // its owner only.
  ASSERT_EQ(::stat((log + ".pending").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  start();
  // Only "two" comes back. "one" was handed out before the kill and must not appear again.
  EXPECT_EQ(pending(), "[{\"event\":\"issue_comment\",\"comment\":\"two\"}]\n");
  EXPECT_EQ(stop(), 0);
}

TEST_F(AgentWakeup, PendingQueuesAgainOnceTheWindowHasPassed) {
  // A window of zero length has already passed when the next event arrives, so a drain has no
  // effect on what is queued after it.
  start({}, {{"KORVA_PENDING_TTL", "0s"}});
  postEvent(R"({"event":"a", "text": "<x>"})");
  EXPECT_EQ(pending(), "[{\"event\":\"a\",\"text\":\"\\u003cx\\u003e\"}]\n");
  EXPECT_EQ(pending(), "[]\n");
  postEvent(R"({"event":"b"})");
  EXPECT_EQ(pending(), "[{\"event\":\"b\"}]\n");
  EXPECT_EQ(stop(), 0);
}

TEST_F(AgentWakeup, RefusesWrongMethodsUnknownPathsAndBodiesThatAreNotJson) {
  start();
  const struct {
    const char* method;
    const char* path;
    int status;
    const char* body;
  } cases[] = {
      {"GET", "/wakeup", 405, "method not allowed\n"},
      {"POST", "/pending", 405, "method not allowed\n"},
      {"GET", "/other", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    auto answer = send(c.method, c.path, "{}");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(answer->body, c.body);
  }
  auto refused = send("POST", "/wakeup", "{not json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(refused->body, "event body is not valid JSON\n");
  // A refused body must leave no trace, neither in the queue nor in the log.
  EXPECT_EQ(pending(), "[]\n");
  EXPECT_EQ(readFile(log), "");
  EXPECT_EQ(stop(), 0);
}

TEST_F(AgentWakeup, EventsThatDoNotArriveWholeAreRefusedAndNotQueued) {
  start();
  const std::string event = R"({"event":"dispatch","intent":"half"})";
  const std::string chunked = "POST /wakeup HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  // In the first three cases the bytes that do arrive are a complete, valid JSON event, so a
  // listener that parsed them without checking the framing would accept them. The last one
  // announces 1048577 bytes, one more than 1 MiB, and is answered with 413 although little of it
  // is sent.
  const struct {
    std::string request;
    std::string statusLine;
  } cases[] = {
      // Cut short by the client's end of stream, a broken chunk size, no last chunk, over the limit.
      {fmt::format("POST /wakeup HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n{}", event.size() + 5,
                   event),
       "HTTP/1.1 400 "},
      {fmt::format("{}{:x}\r\n{}\r\nzz\r\n", chunked, event.size(), event), "HTTP/1.1 400 "},
      {fmt::format("{}{:x}\r\n{}\r\n", chunked, event.size(), event), "HTTP/1.1 400 "},
      {fmt::format("POST /wakeup HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n{}", (1 << 20) + 1, event),
       "HTTP/1.1 413 "},
  };
  for (const auto& c : cases) {
    RawConnection connection(port);
    connection.send(c.request);
    // Only the sending side is closed. That tells the listener that no more is coming, while the
    // answer can still be read.
    connection.closeWrite();
    EXPECT_TRUE(connection.readToEnd()) << c.request.substr(0, 100);
    EXPECT_TRUE(connection.received().starts_with(c.statusLine)) << connection.received();
  }
  EXPECT_EQ(pending(), "[]\n");
  EXPECT_EQ(readFile(log), "");
  EXPECT_EQ(stop(), 0);
}

TEST_F(AgentWakeup, HealthzNamesTheSlotWhenItIsKnown) {
  start();
  auto answer = send("POST", "/healthz");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->headers.get("Content-Type"), "application/json");
  EXPECT_EQ(answer->body, "{\"slot\":\"korva-slot-7\",\"status\":\"ok\"}\n");
  EXPECT_EQ(stop(), 0);

  // args() reads the slot at the next start, so this second listener is given an empty --slot and
  // answers with an empty body.
  slot = "";
  start();
  answer = send("GET", "/healthz");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "");
  EXPECT_EQ(stop(), 0);
}

TEST_F(AgentWakeup, ASecondListenerOnThePortExitsWithoutRegistering) {
  start();
  KorvaRun second = runKorva(KorvaInvocation{.args = args()});
  EXPECT_EQ(second.exitStatus, 0);
  // The output has no "registered" line: the running listener is noticed before the relay is
  // contacted, and finding one counts as success.
  EXPECT_EQ(second.err, "logging to " + log + "\nwakeup listener already running on :" +
                            std::to_string(port) + " — exiting (idempotent)\n");
  EXPECT_EQ(relay.requestsTo("POST", "/register").size(), 1u);
  EXPECT_EQ(stop(), 0);
}

TEST_F(AgentWakeup, StartFailures) {
  KorvaRun noScope = runKorva({"agent", "wakeup", "--relay", relay.url(), "--url", listenerUrl()});
  EXPECT_EQ(noScope.exitStatus, 1);
  EXPECT_TRUE(noScope.err.ends_with("\none of --issue, --branch, or --all is required\n")) << noScope.err;

  FakeHttpServer refusing;
  refusing.on("POST", "/register", FakeResponse{500, "relay down"});
  auto refusedArgs = args();
  // Index 4 is the relay URL. Using a relay of its own for this case keeps the fixture's relay
  // free of requests, which the last check of this test needs.
  refusedArgs[4] = refusing.url();
  KorvaRun refused = runKorva(KorvaInvocation{.args = refusedArgs});
  EXPECT_EQ(refused.exitStatus, 1);
  EXPECT_TRUE(refused.err.ends_with("\nregistering with relay: relay returned HTTP 500: relay down\n"))
      << refused.err;

  // A bad setting fails before anything outside is asked, so the relay never hears of the listener.
  KorvaRun badTtl = runKorva(KorvaInvocation{.args = args(), .env = {{"KORVA_PENDING_TTL", "soon"}}});
  EXPECT_EQ(badTtl.exitStatus, 1);
  EXPECT_TRUE(badTtl.err.ends_with("\nKORVA_PENDING_TTL: time: invalid duration \"soon\"\n")) << badTtl.err;
  EXPECT_EQ(badTtl.err.find("registered"), std::string::npos) << badTtl.err;

  KorvaRun badLog = runKorva(KorvaInvocation{.args = [&] {
    auto a = args();
    // Without extra flags the last argument is the log path. Its parent directories do not exist,
    // so opening it fails.
    a.back() = dir.file("missing/dir/wakeup.log");
    return a;
  }()});
  EXPECT_EQ(badLog.exitStatus, 1);
  EXPECT_TRUE(badLog.err.ends_with("\nopening log file " + dir.file("missing/dir/wakeup.log") + ": open " +
                                   dir.file("missing/dir/wakeup.log") + ": no such file or directory\n"))
      << badLog.err;
  EXPECT_TRUE(relay.requests().empty());
}

TEST_F(AgentWakeup, ABusyPortFailsBeforeRegistering) {
  FakeHttpServer occupant;  // answers 404 at /healthz, so it is not taken for a running listener
  // Set before args() is called, so that --port and --url both name the occupied port.
  port = occupant.port();
  KorvaRun run = runKorva(KorvaInvocation{.args = args()});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.err.find("wakeup listener ready"), std::string::npos) << run.err;
  // Listening comes before registering, so the relay is never told of a listener that could not
  // open its port.
  EXPECT_EQ(run.err.find("registered"), std::string::npos) << run.err;
  EXPECT_TRUE(run.err.ends_with(fmt::format("\nlisten tcp 0.0.0.0:{}: bind: address already in use\n", port)))
      << run.err;
  EXPECT_TRUE(relay.requests().empty());
}

TEST_F(AgentWakeup, PortsOutsideTheRangeAreRefused) {
  // 65536 is the first value past the range, and -1 the first one below it.
  for (std::string bad : {"70000", "65536", "-1"}) {
    auto a = args();
    a[8] = bad;
    KorvaRun run = runKorva(KorvaInvocation{.args = a});
    EXPECT_EQ(run.exitStatus, 1) << bad;
    EXPECT_TRUE(run.err.ends_with("\ninvalid --port " + bad + ": expected 0 to 65535\n")) << run.err;
  }
  EXPECT_TRUE(relay.requests().empty());
}

TEST_F(AgentWakeup, ASignalEndsAStartThatWaitsForTheRelay) {
  HeldServer hung;
  auto a = args();
  a[4] = hung.server.url();
  // start() is of no use here: it waits for the ready line, which does not come while the
  // registration is unanswered.
  listener = std::make_unique<KorvaProcess>(KorvaInvocation{.args = a});
  // Waiting for the request makes sure the signal lands during the relay call and not before it.
  ASSERT_TRUE(hung.server.waitForRequests(1));

  (*listener)->signal(SIGTERM);
  // Well before the relay call's own time limit.
  auto status = (*listener)->wait(5s);
  ASSERT_TRUE(status.has_value()) << (*listener)->err();
  EXPECT_EQ(*status, 0);
  EXPECT_EQ((*listener)->err().find("ready"), std::string::npos) << (*listener)->err();
}

TEST_F(AgentWakeup, ASecondSignalEndsAShutdownThatWaitsForTheRelay) {
  HeldServer hung;
  // Registration has to succeed so that the listener gets ready. Only the later DELETE is left
  // hanging.
  hung.server.on("POST", "/register", FakeResponse{201, ""});
  auto a = args();
  a[4] = hung.server.url();
  listener = std::make_unique<KorvaProcess>(KorvaInvocation{.args = a});
  ASSERT_TRUE((*listener)->waitForErr("wakeup listener ready")) << (*listener)->err();

  (*listener)->signal(SIGTERM);
  ASSERT_TRUE(hung.server.waitForRequests(2));  // the DELETE, unanswered
  (*listener)->signal(SIGTERM);
  auto status = (*listener)->wait(5s);
  ASSERT_TRUE(status.has_value()) << (*listener)->err();
  // The shell's convention for death by a signal: SIGTERM is 15, so the status is 143.
  EXPECT_EQ(*status, 128 + SIGTERM);
}

TEST_F(AgentWakeup, ATricklingClientDoesNotHoldTheShutdown) {
  start();
  TricklingClient trickle(port);
  ASSERT_TRUE(waitUntil([&] { return trickle.started(); }));

  (*listener)->signal(SIGTERM);
  // The 5-second shutdown limit, the deregistration, and a margin.
  auto status = (*listener)->wait(15s);
  // The client is stopped only after the wait, so that it keeps trickling during the whole
  // shutdown.
  trickle.stop();
  ASSERT_TRUE(status.has_value()) << (*listener)->err();
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE((*listener)->err().ends_with("shutting down...\nderegistered\n")) << (*listener)->err();
}

TEST_F(AgentWakeup, WorkGoesToThePipeWhenASessionReadsItElseToTheOnDispatchCommand) {
  std::string fifo = dir.file("events.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string runs = dir.file("runs");
  std::string release = dir.file("release");
  // The command adds one line to the runs file, made of three variables and its standard input,
  // and then blocks until the release file appears, which keeps the first run busy. It also ends
  // when the scratch directory is gone, so that it cannot outlive the test.
  start(
      {"--event-pipe", fifo, "--on-dispatch",
       "{ printf '%s|%s|%s|' \"$DISPATCH_INTENT\" \"$DISPATCH_ISSUE\" \"$DISPATCH_SLOT\"; cat; echo; } >> " +
           runs + "; until [ -e " + release + " ] || [ ! -d " + dir.path() +
           " ]; do sleep 0.01; done; echo done-running >&2"});

  // No reader: the dispatch starts the command; an issue comment starts nothing.
  const std::string dispatch = R"({"event":"dispatch","intent":"fix it","issue":12,"slot_name":"s7"})";
  postEvent(R"({"event":"issue_comment","comment":"hello"})");
  postEvent(dispatch);
  ASSERT_TRUE(waitUntil([&] {
    return ::access(runs.c_str(), F_OK) == 0 && readFile(runs) == "fix it|12|s7|" + dispatch + "\n";
  }));
  // Work that arrives meanwhile waits its turn and runs once the first run has ended.
  const std::string second = R"({"event":"dispatch","intent":"second"})";
  const std::string third = R"({"event":"matrix_message","comment":"third"})";
  postEvent(second);
  postEvent(third);
  writeFile(release, "");
  // The runs must follow in order of arrival. An event without an issue gives 0 and one without a
  // slot gives an empty field; for the matrix message the comment text serves as the intent.
  ASSERT_TRUE(waitUntil([&] {
    return readFile(runs) ==
           "fix it|12|s7|" + dispatch + "\nsecond|0||" + second + "\nthird|0||" + third + "\n";
  })) << readFile(runs);
  // Each run writes its line before it blocks, so the file alone does not show that the runs are
  // over. Three of these messages do.
  ASSERT_TRUE(waitUntil([&] { return count((*listener)->err(), "done-running\n") == 3; }));

  // A session reading the pipe gets one stream-json line per event and the command stays idle.
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  postEvent(R"({"event":"dispatch","intent":"to the session"})");
  postEvent(R"({"event":"pull_request_closed","status":"merged","title":"T"})");
  std::string lines;
  char buffer[4096];
  // The descriptor does not block, so the loop ends as soon as the pipe is empty. Both events must
  // therefore be in the pipe by the time their posts are answered.
  for (ssize_t n; (n = ::read(reader, buffer, sizeof buffer)) > 0;) lines.append(buffer, n);
  ::close(reader);
  EXPECT_EQ(lines,
            "{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":\"[Dispatch] to the session\"}}\n"
            "{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":\"[PR merged] T\"}}\n");
  EXPECT_EQ(stop(), 0);
  // Still the three lines from before the session came, so neither piped event started the
  // command.
  EXPECT_EQ(count(readFile(runs), "\n"), 3u);
  EXPECT_EQ((*listener)->err().find("skipping"), std::string::npos);
}

// A session that stopped reading: the work goes to the command and never reaches the session later,
// and events piling up on the stuck pipe cost neither threads nor waiting.
TEST_F(AgentWakeup, AStuckSessionGetsNothingLateAndCostsNoThreads) {
  std::string fifo = dir.file("events.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The reader has to come first: opening a FIFO for writing with O_NONBLOCK fails while nobody
  // has it open for reading.
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  int filler = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(filler, 0);
  std::string block(4096, 'f');
  // Writes until the pipe is full and the write fails instead of blocking. The listener then sees
  // a pipe that has a reader but takes nothing.
  while (::write(filler, block.data(), block.size()) > 0) {
  }
  std::string runs = dir.file("runs");
  start({"--event-pipe", fifo, "--on-dispatch", "echo \"$DISPATCH_INTENT\" >> " + runs});
  for (std::string intent : {"d0", "d1", "d2"})
    postEvent(R"({"event":"dispatch","intent":")" + intent + "\"}");
  // Every dispatch must reach the command, in order, although a session seems to be there.
  ASSERT_TRUE(
      waitUntil([&] { return ::access(runs.c_str(), F_OK) == 0 && readFile(runs) == "d0\nd1\nd2\n"; }));

  // Measured after the three dispatches are done, so that the 40 events below are what any growth
  // comes from.
  const int threadsBefore = threadsOf((*listener)->pid());
  const std::string big = R"({"event":"issue_comment","comment":")" + std::string(200000, 'y') + "\"}";
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 40; ++i) postEvent(big);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "events waited behind the stuck pipe";
  // A thread left waiting for each event would add up to 40, so an allowance of two is enough to
  // tell the cases apart.
  EXPECT_LE(threadsOf((*listener)->pid()), threadsBefore + 2);

  // The session reads again: only the filler was in the pipe.
  std::string received;
  char buffer[65536];
  ASSERT_TRUE(waitUntil([&] {
    for (ssize_t n; (n = ::read(reader, buffer, sizeof buffer)) > 0;)
      received.append(buffer, static_cast<size_t>(n));
    return received.size() >= 4096;
  }));
  ::close(filler);
  std::this_thread::sleep_for(300ms);  // room for a late writer to show itself
  for (ssize_t n; (n = ::read(reader, buffer, sizeof buffer)) > 0;)
    received.append(buffer, static_cast<size_t>(n));
  ::close(reader);
  // Lines written for a session carry this mark on dispatches, while the filler is nothing but the
  // letter f.
  EXPECT_EQ(received.find("[Dispatch]"), std::string::npos) << "a timed-out write reached the session";
  EXPECT_EQ(stop(), 0);
}

// Reads from the socket until `wanted` has arrived; everything read so far.
std::string readUntil(int sock, std::string_view wanted) {
  std::string text;
  char buffer[4096];
  // The limit holds for each recv, not for the whole call. On a timeout or a closed connection the
  // text so far is returned, so callers must check that what they wanted is in it. Bytes read
  // beyond the wanted text are returned too and will not be seen by a later call.
  timeval limit{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  while (text.find(wanted) == std::string::npos) {
    ssize_t n = ::recv(sock, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

TEST_F(AgentWakeup, StreamsTheTranscriptAsServerSentEvents) {
  // The process id keeps test runs at the same time apart, because the transcript lies in the
  // shared /tmp under a name made from the slot.
  slot = fmt::format("agent-sse-test-{}", ::getpid());
  std::string transcript = fmt::format("/tmp/claude-{}.log", slot);
  ::unlink(transcript.c_str());
  start();

  // A plain socket is used because the event stream stays open, and the test has to look at parts
  // of it while it is still running.
  int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  std::string request = "GET /thoughts HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(sock, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  // The transcript does not exist yet. The stream opens all the same and says so in a line
  // starting with a colon, which is a comment in server-sent events.
  std::string head = readUntil(sock, ": waiting for session\n\n");
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  EXPECT_NE(head.find("Content-Type: text/event-stream\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Cache-Control: no-cache\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("X-Accel-Buffering: no\r\n"), std::string::npos) << head;

  // Creating the file while the observer is connected must be enough for the stream to pick it up,
  // without a new request.
  writeFile(transcript, "{\"type\":\"system\",\"subtype\":\"init\",\"session_id\":\"abc\"}\n", 0600);
  std::string events = readUntil(sock, "data: {\"kind\":\"init\",\"session_id\":\"abc\"}\n\n");
  EXPECT_NE(events.find(": connected\n\n"), std::string::npos) << events;
  {
    std::ofstream more(transcript, std::ios::app);
    // A line appended later must follow on the same connection, so the file is watched beyond its
    // first content.
    more << "{\"type\":\"result\",\"subtype\":\"success\",\"result\":\"ok\"}\n";
  }
  events = readUntil(sock, "data: {\"kind\":\"result\",\"result\":\"ok\",\"subtype\":\"success\"}\n\n");
  EXPECT_NE(events.find("\"result\":\"ok\""), std::string::npos) << events;

  ::close(sock);  // the observer leaves; the listener goes on serving and still stops promptly
  EXPECT_EQ(send("GET", "/healthz")->status, 200);
  EXPECT_EQ(stop(), 0);
  ::unlink(transcript.c_str());
}

}  // namespace
}  // namespace korva::testing
