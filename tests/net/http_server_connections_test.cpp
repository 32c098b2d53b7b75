// How the server treats connections: several requests on one, requests it cannot read, idle ones
// parked without a thread, handlers that block.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "net/http_client.h"
#include "net/http_server.h"
#include "support/raw_connection.h"
#include "support/test_ca.h"
#include "support/wait.h"

namespace korva {
namespace {

using namespace std::chrono_literals;
using testing::RawConnection;

// Counts the threads of the whole process from Linux's /proc/self/status, so the server's, the
// client's and the test's own threads all go into the number. The result is -1 when the file
// cannot be opened or has no such line.
int threadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  // "Threads:" is eight characters long, so substr(8) leaves the blank and the digits; stoi skips
  // the blank.
  while (std::getline(status, line))
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  return -1;
}

// Each test gets its own server with two routes. A test that needs another route adds it before
// calling start().
class HttpServerConnections : public ::testing::Test {
 protected:
  HttpServerConnections() {
    // A handler that sets nothing gives a 200 with Content-Length: 0 and no Content-Type; the
    // tests below match that head literally.
    server.handle("/healthz", [](const ServerRequest&, ServerResponse&) {});
    server.handle("/echo", [](const ServerRequest& req, ServerResponse& res) {
      // Without a body the answer ends in a blank, as in "GET /echo ", and that is what the tests
      // wait for.
      res.body = req.method + " " + req.path + " " + req.body;
    });
  }
  void start() {
    // Port 0 lets the kernel pick a free port, and bind() returns the one it picked.
    auto bound = server.bind("127.0.0.1", 0);
    ASSERT_TRUE(bound) << bound.error().message();
    port = *bound;
    server.start();
  }
  HttpServer server;
  int port = 0;
};

// Three requests go out in one write. The last is chunked: "thr" and "ee" must reach the handler
// joined as "three".
TEST_F(HttpServerConnections, PipelinedRequestsAreAnsweredInOrderWithoutKeepAliveHeader) {
  start();
  RawConnection connection(port);
  connection.send(
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\none"
      "GET /echo HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nthr\r\n2\r\nee\r\n0\r\n\r\n");
  ASSERT_TRUE(connection.readUntil("POST /echo three")) << connection.received();
  const std::string& answers = connection.received();
  // A missing answer gives npos, the largest size_t, so the two comparisons below fail for a lost
  // answer as well as for a swapped one.
  size_t first = answers.find("POST /echo one"), second = answers.find("GET /echo "),
         third = answers.find("POST /echo three");
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
  // HTTP/1.1 connections stay open by default, so the server has nothing to announce.
  EXPECT_EQ(answers.find("Keep-Alive"), std::string::npos) << answers;
  EXPECT_EQ(answers.find("Connection:"), std::string::npos) << answers;
  // Still open for more.
  connection.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
  // The three earlier answers all have bodies, so this empty one cannot be mistaken for any of
  // them.
  EXPECT_TRUE(connection.readUntil("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")) << connection.received();
}

// Request i must get status line i, and readToEnd() succeeds only if the server then closes the
// connection.
TEST_F(HttpServerConnections, UnreadableRequestsAreAnsweredAndTheConnectionClosed) {
  start();
  // In order: a target of 20001 characters, an HTTP/1.1 request without Host, a chunk size that is
  // not hexadecimal, and a readable request with an unusual method that asks for the close itself.
  const std::string cases[] = {
      "GET /" + std::string(20000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET / HTTP/1.1\r\n\r\n",
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
      "PROPFIND /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
  };
  const std::string statusLines[] = {"HTTP/1.1 414 ", "HTTP/1.1 400 ", "HTTP/1.1 400 ", "HTTP/1.1 200 "};
  for (size_t i = 0; i < std::size(cases); ++i) {
    RawConnection connection(port);
    connection.send(cases[i]);
    EXPECT_TRUE(connection.readToEnd()) << i << ": " << connection.received();
    EXPECT_TRUE(connection.received().starts_with(statusLines[i])) << i << ": " << connection.received();
    EXPECT_NE(connection.received().find("Connection: close\r\n"), std::string::npos)
        << connection.received();
  }
}

// Four connections, one for each variation: plain HTTP/1.0, HTTP/1.0 with keep-alive, HEAD
// followed by GET, and a body held back for 100 Continue.
TEST_F(HttpServerConnections, Http10AndHeadAndContinue) {
  start();
  RawConnection old(port);
  old.send("GET /echo HTTP/1.0\r\n\r\n");
  // HTTP/1.0 closes by default, so the end of the stream marks the end of the answer.
  EXPECT_TRUE(old.readToEnd());
  EXPECT_TRUE(old.received().ends_with("GET /echo ")) << old.received();

  RawConnection kept(port);
  kept.send("GET /echo HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  ASSERT_TRUE(kept.readUntil("GET /echo ")) << kept.received();
  // An HTTP/1.0 client that asked for keep-alive must be told that it was granted.
  EXPECT_NE(kept.received().find("Connection: keep-alive\r\n"), std::string::npos) << kept.received();

  RawConnection head(port);
  head.send("HEAD /echo HTTP/1.1\r\nHost: x\r\n\r\nGET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
  // Only the GET's answer has length 0; the HEAD's says 11, the length of "HEAD /echo ". That body
  // must not be sent, so the next status line has to follow the first head directly.
  ASSERT_TRUE(head.readUntil("Content-Length: 0\r\n\r\n")) << head.received();
  EXPECT_TRUE(
      head.received().starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
                                  "Content-Length: 11\r\n\r\nHTTP/1.1 200 OK\r\n"))
      << head.received();

  RawConnection expect(port);
  expect.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  // The client sends its four body bytes only after this interim answer; a server that silently
  // waited for them would stall here.
  ASSERT_TRUE(expect.readUntil("HTTP/1.1 100 Continue\r\n\r\n")) << expect.received();
  expect.send("body");
  EXPECT_TRUE(expect.readUntil("POST /echo body")) << expect.received();
}

TEST_F(HttpServerConnections, IdleConnectionsCostNoThread) {
  start();
  // Taken after start(), so threads that start() itself creates are not counted as the cost of the
  // connections.
  const int before = threadCount();
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 300; ++i) {
    idle.push_back(std::make_unique<RawConnection>(port));
    idle.back()->send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  for (auto& connection : idle) ASSERT_TRUE(connection->readUntil("\r\n\r\n"));
  // Every connection is served and now waits for its next request.
  MapEnvironment env;
  HttpClient client(env);
  auto answer = client.send({"GET", "http://127.0.0.1:" + std::to_string(port) + "/healthz", {}, {}});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  // One thread for each connection would add about 300. The margin of 20 leaves room for threads
  // started to serve the requests.
  EXPECT_LT(threadCount() - before, 20) << "threads before: " << before;
}

TEST_F(HttpServerConnections, BlockedHandlersDoNotHoldUpOthers) {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::atomic<int> entered = 0;
  // The handler uses the test's local variables by reference, so it has to be released before the
  // test returns.
  server.handle("/block", [&](const ServerRequest&, ServerResponse&) {
    ++entered;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return released; });
  });
  start();
  // More blocked handlers than cores.
  const int blocked = static_cast<int>(std::max(2u, std::thread::hardware_concurrency())) + 2;
  std::vector<std::unique_ptr<RawConnection>> waiting;
  // With 8 cores this makes 10 blocked requests. If the core count is unknown it is reported as 0,
  // and there are 4.
  for (int i = 0; i < blocked; ++i) {
    waiting.push_back(std::make_unique<RawConnection>(port));
    waiting.back()->send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  // The checks from here to the release do not return on failure: leaving early would strand the
  // handlers on a mutex and condition variable that are gone.
  EXPECT_TRUE(testing::waitUntil([&] { return entered == blocked; })) << entered;
  RawConnection probe(port);
  probe.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(probe.readUntil("HTTP/1.1 200 OK")) << probe.received();
  {
    // Changing the flag under the lock keeps a handler that has just tested it from missing the
    // notification.
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  for (auto& connection : waiting) EXPECT_TRUE(connection->readUntil("HTTP/1.1 200 OK"));
}

// Requests that arrive together are taken from the epoll set together; one whose handler blocks must
// not keep the others waiting behind it (they would wait for a waiting thread's next look, 1 s on).
TEST_F(HttpServerConnections, RequestsArrivingWithABlockedOneAreNotHeldUpByIt) {
  // A gate that can be closed again for each round. A notification sent on closing does no harm,
  // since the waiters test the flag again.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    void set(bool value) {
      std::lock_guard lock(mu);
      open = value;
      cv.notify_all();
    }
  };
  // Shared ownership lets the handler and the guard below use the gate even when a failed
  // assertion ends the test early.
  auto gate = std::make_shared<Gate>();
  server.handle("/block", [gate](const ServerRequest&, ServerResponse& response) {
    std::unique_lock lock(gate->mu);
    gate->cv.wait(lock, [&] { return gate->open; });
    response.body = "released";
  });
  // Whatever fails, the handler must end for the server to go.
  std::shared_ptr<void> opensAtTheEnd(nullptr, [gate](void*) { gate->set(true); });
  start();
  // The two land in one batch only now and then: many rounds make it all but certain.
  for (int round = 0; round < 50; ++round) {
    RawConnection blocked(port);
    RawConnection probe(port);
    // Both connections are served once first, so the two requests that matter arrive on
    // connections already waiting in the server, not on new ones.
    for (RawConnection* parked : {&blocked, &probe}) {
      parked->send("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n");
      ASSERT_TRUE(parked->readUntil("GET /echo "));
    }
    // The gate must be closed before the request goes out, or the handler would run straight
    // through in every round after the first.
    gate->set(false);
    blocked.send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n");
    probe.send("POST /echo HTTP/1.1\r\nHost: x\r\n\r\n");
    // The 500 ms limit is below the 1 s look, so an answer that had to wait for it fails the
    // round.
    ASSERT_TRUE(probe.readUntil("POST /echo ", 500ms)) << "round " << round;
    gate->set(true);
    // Waiting for this answer ensures the handler has left the gate before the next round closes
    // it again.
    ASSERT_TRUE(blocked.readUntil("released"));
  }
}

}  // namespace
}  // namespace korva

namespace korva {
namespace {

// The constructor accepts paths that do not exist; the failure comes back from bind(), with the
// address as it was asked for, port 0 included.
TEST(HttpServerTls, ServesHttpsAndReportsAMissingCertificate) {
  HttpServer broken(HttpServerTls{"/nonexistent/cert.pem", "/nonexistent/key.pem"});
  auto refused = broken.bind("127.0.0.1", 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "listen tcp 127.0.0.1:0: cannot load the TLS certificate or key");

  const auto& ca = testing::TestCa::get();
  HttpServer server(HttpServerTls{ca.certificateFile(), ca.privateKeyFile()});
  server.handle("/echo", [](const ServerRequest& req, ServerResponse& res) { res.body = req.body; });
  auto port = server.bind("127.0.0.1", 0);
  ASSERT_TRUE(port) << port.error().message();
  server.start();
  // The client learns to trust the test's authority from this map, so the process environment
  // stays untouched.
  MapEnvironment env{{"SSL_CERT_FILE", ca.caFile()}};
  HttpClient client(env);
  std::string big(200000, 'x');  // more than one TLS record each way
  for (int i = 0; i < 3; ++i) {
    // A TLS record carries at most 16384 bytes of data, so 200000 bytes take at least 13 records
    // in each direction.
    auto answer = client.send({"POST", "https://127.0.0.1:" + std::to_string(*port) + "/echo", {}, big});
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->body, big);
  }
}

}  // namespace
}  // namespace korva
