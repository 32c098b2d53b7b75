// The shared event token through the binary: with KORVA_EVENT_TOKEN set, both daemons refuse
// state-changing requests that do not carry it, register URLs that carry it, send it on their own calls
// and never show it; the listen-address option binds one address only.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>

#include "base/environment.h"
#include "net/http_client.h"
#include "support/fake_http_server.h"
#include "support/fake_slot.h"
#include "support/relay_daemon.h"
#include "support/run_korva.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace korva::testing {
namespace {

using namespace std::chrono_literals;

// The plus sign and the slash are there because a query needs them escaped, as %2B and %2F: a bare
// plus would be read as a space. Checks for a leaked token look for both spellings, since a log
// could hold either.
constexpr const char* kToken = "Ev3nt-T0ken+/x";
constexpr const char* kEscapedToken = "Ev3nt-T0ken%2B%2Fx";

// One request with optional extra headers; status -1 when it could not be sent.
HttpAnswer call(const std::string& method, const std::string& url, const std::string& body = "",
                HttpHeaders headers = {}) {
  // A default-constructed environment stands in for this process's own, so settings around the
  // test run do not reach the client.
  static const MapEnvironment env;
  HttpRequest request{.method = method, .url = url, .headers = std::move(headers)};
  // A body passed along with GET is dropped, which lets one loop use the same arguments for
  // guarded GET and POST paths.
  if (method != "GET") request.body = body;
  auto response = HttpClient(env, {.timeout = 10s}).send(request);
  // The default HttpAnswer stands for "no answer at all". The listen-address tests depend on it to
  // tell an address nobody listens on from one that refuses.
  if (!response) return {};
  return {response->status, response->body, response->headers.get("Content-Type")};
}

HttpHeaders bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

// A file that cannot be opened gives an empty string, so a comparison with "" holds both for an
// empty log and for one that was never written.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The ways a request can fail to carry the token.
struct Refusal {
  const char* name;
  // Appended to the path as it stands, so it brings its own question mark and is empty where the
  // token travels in a header.
  std::string query;
  HttpHeaders headers;
};
// The third entry differs from the real token only in the case of its first letter, so the
// comparison must be exact. The last one holds the right token after the word "token" instead of
// "Bearer", so the scheme counts as well.
std::vector<Refusal> refusals() {
  return {{"none", "", {}},
          {"wrong query", "?token=wrong", {}},
          {"token of another case", "?token=ev3nt-T0ken%2B%2Fx", {}},
          {"wrong bearer", "", bearer("wrong")},
          {"token as a basic header", "", {{"Authorization", std::string("token ") + kToken}}}};
}

// Starts the dispatcher with the token in its environment, registered with a running relay and
// with one fake slot behind it. Tests can thus follow the token on each leg: in the registered
// URL, on the incoming request and on the call to the slot.
class DispatcherEventToken : public ::testing::Test {
 protected:
  // listen only changes the host that url() returns afterwards. It does not configure the
  // dispatcher, so a caller who gives it must also pass the matching --listen-address in extra.
  void start(std::vector<std::string> extra = {}, std::string listen = "127.0.0.1") {
    port = freePort();
    std::vector<std::string> args = {"dispatcher",      "run",
                                     "--port",          std::to_string(port),
                                     "--self-url",      "http://127.0.0.1:" + std::to_string(port),
                                     "--forgejo-url",   forgejo.url(),
                                     "--forgejo-token", "dispatcher-token",
                                     "--state-file",    dir.file("state.json"),
                                     "--relay",         relay.url(),
                                     "--slot",          "slot-1=" + slot.url()};
    args.insert(args.end(), extra.begin(), extra.end());
    process =
        std::make_unique<KorvaProcess>(KorvaInvocation{.args = args, .env = {{"KORVA_EVENT_TOKEN", kToken}}});
    ASSERT_TRUE((*process)->waitForErr("dispatcher: listening on :" + std::to_string(port)))
        << (*process)->err();
    host = listen;
  }
  std::string url() const { return "http://" + host + ":" + std::to_string(port); }

  TempDir dir;
  FakeHttpServer forgejo;
  FakeSlot slot{"slot-1"};
  RelayDaemon relay;
  int port = 0;
  std::string host = "127.0.0.1";
  std::unique_ptr<KorvaProcess> process;
};

TEST_F(DispatcherEventToken, RefusesRequestsWithoutTheTokenAndChangesNothing) {
  forgejo.on("POST", "/api/v1/repos/opsowner/korva/issues/42/comments", FakeResponse{201, "{}"});
  start();
  // The dispatcher was given a self URL without a token, so the query is its own addition, in the
  // escaped spelling.
  EXPECT_EQ(relay.registrations(), std::string(R"([{"repo":"opsowner/korva","url":")") + url() +
                                       "/wakeup?token=" + kEscapedToken + "\"}]\n");

  const std::string comment =
      R"({"event":"issue_comment","repo":"opsowner/korva","issue":42,"user":"alice","comment":"/claude go"})";
  // Each of these would change something if it were let through: start a dispatch, record a pull
  // request, free the slot or send a message. An unchanged state afterwards therefore means that
  // the refusal came before the effect.
  const std::pair<std::string, std::string> changes[] = {
      {"/wakeup", comment},
      {"/slot/opened-pr", R"({"slot":"slot-1","pr":7})"},
      {"/slot/free", R"({"slot":"slot-1"})"},
      {"/broadcast", R"({"message":"hi"})"},
  };
  // The whole answer is kept as text, so the later comparison notices a change in any field of any
  // slot.
  const std::string before = call("GET", url() + "/slots", "", bearer(kToken)).body;
  for (const auto& refusal : refusals()) {
    // Five refusals times four requests makes 20 posts, and each must get the same 401 text
    // whatever was wrong, so the answer does not tell a missing token from a wrong one.
    for (const auto& [path, body] : changes) {
      HttpAnswer answer = call("POST", url() + path + refusal.query, body, refusal.headers);
      EXPECT_EQ(answer.status, 401) << refusal.name << " " << path;
      EXPECT_EQ(answer.body, "missing or wrong event token\n") << refusal.name << " " << path;
      EXPECT_EQ(answer.contentType, "text/plain; charset=utf-8");
    }
  }
  // The operators' views show queued comments, so they refuse too; /healthz stays open for probes.
  for (const auto& refusal : refusals()) {
    for (const char* path : {"/slots", "/queue"}) {
      HttpAnswer answer = call("GET", url() + path + refusal.query, "", refusal.headers);
      EXPECT_EQ(answer.status, 401) << refusal.name << " " << path;
      EXPECT_EQ(answer.body, "missing or wrong event token\n") << refusal.name << " " << path;
    }
  }
  // The slots, the queue, the slot's messages and the calls to Forgejo are checked in turn, since
  // a request let through by mistake could show up in just one of them.
  EXPECT_EQ(call("GET", url() + "/slots", "", bearer(kToken)).body, before);
  EXPECT_EQ(call("GET", url() + "/queue?token=" + kEscapedToken).body, "[]\n");
  HttpAnswer health = call("GET", url() + "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "");
  EXPECT_TRUE(slot.messages().empty());
  EXPECT_TRUE(forgejo.requests().empty());

  // The relay delivers through the registered URL, so the token rides along; the dispatcher's own call to
  // the slot carries it as a header.
  HttpAnswer forwarded = call("POST", relay.url() + "/event", comment);
  EXPECT_EQ(forwarded.body, "{\"queued\":1}\n");
  ASSERT_TRUE(waitUntil([&] { return !slot.messages().empty(); }));
  ASSERT_EQ(slot.messages().size(), 1u);
  // Taken from the server under the slot, because messages() gives the bodies and the token
  // travels in a header.
  auto delivered = slot.server().requestsTo("POST", "/wakeup");
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].headers.get("Authorization"), std::string("Bearer ") + kToken);
  // The token goes by one way only on this call; in the query it could end up in a log of URLs.
  EXPECT_EQ(delivered[0].rawQuery, "");

  // Both ways of carrying it work.
  EXPECT_EQ(
      call("POST", url() + "/slot/opened-pr?token=" + kEscapedToken, R"({"slot":"slot-1","pr":7})").status,
      200);
  // The same body that was refused earlier now takes effect, so the earlier refusals were due to
  // the token and not to the request.
  EXPECT_NE(call("GET", url() + "/slots", "", bearer(kToken)).body.find("\"opened_pr\":7"),
            std::string::npos);

  // The commands that call these endpoints send it from the environment.
  const std::map<std::string, std::string> withToken = {{"KORVA_EVENT_TOKEN", kToken}};
  KorvaRun done = runKorva({"agent", "done", "--slot", "slot-1", "--dispatcher-url", url()}, withToken);
  EXPECT_EQ(done.exitStatus, 0) << done.err;
  EXPECT_EQ(done.out, "slot slot-1 marked free\n");
  KorvaRun opened =
      runKorva({"agent", "opened-pr", "8", "--slot", "slot-1", "--dispatcher-url", url()}, withToken);
  EXPECT_EQ(opened.exitStatus, 0) << opened.err;
  KorvaRun broadcast =
      runKorva({"dispatcher", "broadcast", "--dispatcher-port", std::to_string(port)}, withToken);
  EXPECT_EQ(broadcast.out, "{\"failed\":0,\"sent\":1}\n") << broadcast.err;
  // The same command without the variable. The dispatcher's answer ends in a newline and the
  // command adds its own, hence the two at the end of the expected text.
  KorvaRun refused = runKorva({"agent", "done", "--slot", "slot-1", "--dispatcher-url", url()});
  EXPECT_EQ(refused.exitStatus, 1);
  EXPECT_TRUE(refused.err.ends_with("\nnotifying dispatcher: HTTP 401: missing or wrong event token\n\n"))
      << refused.err;

  (*process)->signal(SIGTERM);
  EXPECT_EQ((*process)->wait(10s).value_or(-1), 0);
  EXPECT_EQ(relay.registrations(), "[]\n");
  const std::string log = (*process)->err();
  // The URL is still logged so that an operator can see where events go, with the value replaced
  // by xxxxx. Neither spelling of the token may appear in any other line.
  EXPECT_NE(log.find("url=" + url() + "/wakeup?token=xxxxx"), std::string::npos) << log;
  EXPECT_EQ(log.find(kToken), std::string::npos) << log;
  EXPECT_EQ(log.find(kEscapedToken), std::string::npos) << log;
}

TEST_F(DispatcherEventToken, ListenAddressBindsThatAddressOnly) {
  // Linux treats the whole 127 block as loopback, so a second local address needs no setup. The
  // port is the same on both, so the failing call below can only be due to the address.
  start({"--listen-address", "127.0.0.2", "--no-relay"}, "127.0.0.2");
  EXPECT_EQ(call("GET", url() + "/healthz").status, 200);
  EXPECT_EQ(call("GET", "http://127.0.0.1:" + std::to_string(port) + "/healthz").status, -1);
}

TEST(DispatcherListenAddress, AnAddressThatCannotBeBoundIsAnError) {
  // This address comes from a block reserved for documentation, so no host should own it and the
  // bind fails. Port 0 lets the system choose a free port, which rules out a busy port as the
  // cause.
  KorvaRun run = runKorva({"dispatcher", "run", "--no-relay", "--slot", "s=http://a", "--forgejo-token", "t",
                           "--self-url", "http://x", "--state-file", "", "--port", "0", "--listen-address",
                           "192.0.2.1"});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_NE(run.err.find("192.0.2.1"), std::string::npos) << run.err;
}

class ListenerEventToken : public ::testing::Test {
 protected:
  // Both calls succeed, so the listener gets through its start and its shutdown, and the fake
  // keeps the bodies for comparison.
  void SetUp() override {
    relay.on("POST", "/register", FakeResponse{201, ""});
    relay.on("DELETE", "/register", FakeResponse{204, ""});
  }
  void start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"agent",
                                     "wakeup",
                                     "--all",
                                     "--relay",
                                     relay.url(),
                                     "--url",
                                     "http://127.0.0.1:" + std::to_string(port) + "/wakeup",
                                     "--port",
                                     std::to_string(port),
                                     "--slot",
                                     "korva-slot-7",
                                     "--log-file",
                                     log};
    args.insert(args.end(), extra.begin(), extra.end());
    listener =
        std::make_unique<KorvaProcess>(KorvaInvocation{.args = args, .env = {{"KORVA_EVENT_TOKEN", kToken}}});
    // The newline is part of the expected text, so a port such as 808 cannot match a line that
    // says 8080.
    ASSERT_TRUE((*listener)->waitForErr(fmt::format("wakeup listener ready on :{}\n", port)))
        << (*listener)->err();
  }
  std::string base(const std::string& host = "127.0.0.1") const {
    return "http://" + host + ":" + std::to_string(port);
  }

  FakeHttpServer relay;
  TempDir dir;
  int port = freePort();
  // Built from dir, which therefore has to be declared above it: members are initialized in the
  // order of their declaration.
  std::string log = dir.file("wakeup.log");
  std::unique_ptr<KorvaProcess> listener;
};

TEST_F(ListenerEventToken, RefusesWakeupsAndDrainsWithoutTheToken) {
  start();
  // Read straight after start(), so the registration must be done before the ready line is
  // printed.
  auto registered = relay.requestsTo("POST", "/register");
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered[0].body, R"({"repo":"opsowner/korva","url":"http://127.0.0.1:)" +
                                    std::to_string(port) + "/wakeup?token=" + kEscapedToken + "\"}");

  const std::string event = R"({"event":"dispatch","intent":"go"})";
  // The transcript's stream is as private as the queue.
  const std::pair<std::string, std::string> guarded[] = {{"POST", "/wakeup"}, {"GET", "/pending"}, {"GET", "/thoughts"}};
  for (const auto& refusal : refusals()) {
    for (const auto& [method, path] : guarded) {
      HttpAnswer answer = call(method, base() + path + refusal.query, event, refusal.headers);
      EXPECT_EQ(answer.status, 401) << refusal.name << " " << path;
      EXPECT_EQ(answer.body, "missing or wrong event token\n") << refusal.name << " " << path;
    }
  }
  // Five refused wakeups have been posted by now, and none may leave a line, or a stranger's text
  // would reach whoever reads the log.
  EXPECT_EQ(readFile(log), "");
  EXPECT_EQ(call("GET", base() + "/healthz").status, 200);

  EXPECT_EQ(call("POST", base() + "/wakeup?token=" + kEscapedToken, event).status, 200);
  EXPECT_EQ(call("POST", base() + "/wakeup", event, bearer(kToken)).status, 200);
  // Exactly two lines, one for each way of carrying the token, with the event's text as it was
  // sent.
  EXPECT_EQ(readFile(log), "WAKEUP " + event + "\nWAKEUP " + event + "\n");
  HttpAnswer pending = call("GET", base() + "/pending", "", bearer(kToken));
  EXPECT_EQ(pending.status, 200);
  EXPECT_EQ(pending.body, "[" + event + "," + event + "]\n");

  (*listener)->signal(SIGTERM);
  EXPECT_EQ((*listener)->wait(10s).value_or(-1), 0);
  ASSERT_EQ(relay.requestsTo("DELETE", "/register").size(), 1u);
  // The two bodies must be equal, token included, since a DELETE naming another URL would not
  // match what was registered.
  EXPECT_EQ(relay.requestsTo("DELETE", "/register")[0].body, registered[0].body);
  const std::string err = (*listener)->err();
  EXPECT_NE(err.find("/wakeup?token=xxxxx\n"), std::string::npos) << err;
  // The listener logs its URL in masked form too; both spellings are looked for because the
  // registered URL holds the escaped one and the environment the plain one.
  EXPECT_EQ(err.find(kToken), std::string::npos) << err;
  EXPECT_EQ(err.find(kEscapedToken), std::string::npos) << err;
}

TEST_F(ListenerEventToken, ListenAddressBindsThatAddressOnly) {
  start({"--listen-address", "127.0.0.2"});
  EXPECT_EQ(call("GET", base("127.0.0.2") + "/healthz").status, 200);
  // Nobody answers on the usual loopback address, although the listener's port is the same.
  EXPECT_EQ(call("GET", base() + "/healthz").status, -1);
  // A second listener on the same address and port finds the first and leaves.
  KorvaRun second = runKorva({"agent", "wakeup", "--all", "--relay", relay.url(), "--url", "http://x/wakeup",
                              "--port", std::to_string(port), "--slot", "korva-slot-7", "--log-file", "",
                              "--listen-address", "127.0.0.2"});
  EXPECT_EQ(second.exitStatus, 0) << second.err;
  EXPECT_NE(second.err.find("already running"), std::string::npos) << second.err;
}

TEST(RelayCommandsEventToken, RegisterSendsTheTokenInTheUrlAndHidesIt) {
  FakeHttpServer relay;
  // The relay repeats the token in its error text, in plain spelling although the command sent it
  // escaped. Masking only the URL the command built itself would miss it.
  relay.on("POST", "/register", FakeResponse{400, std::string("bad url http://h/wakeup?token=") + kToken});
  KorvaRun run =
      runKorva({"agent", "register", "--issue", "5", "--relay", relay.url(), "--url", "http://h/wakeup"},
               {{"KORVA_EVENT_TOKEN", kToken}});
  EXPECT_EQ(run.exitStatus, 1);
  // Exactly one request, so a refused registration is not tried again.
  ASSERT_EQ(relay.requests().size(), 1u);
  EXPECT_EQ(relay.requests()[0].body,
            std::string(R"({"repo":"opsowner/korva","issue":5,"url":"http://h/wakeup?token=)") +
                kEscapedToken + "\"}");
  EXPECT_TRUE(
      run.err.ends_with("\nregistering: relay returned HTTP 400: bad url http://h/wakeup?token=xxxxx\n"))
      << run.err;
}

}  // namespace
}  // namespace korva::testing
