/*
 * Runs a real server on a loopback port and checks what clients get back and what handlers are
 * given. Ordinary requests go through an HttpClient; raw sockets are used where the exact bytes,
 * the reuse of a connection or its end matter. The tests register their routes, start the server
 * and then send, since the port is known only after binding. Handlers run on the server's threads,
 * so what they record is kept in atomics or under a mutex where several requests may write it. The
 * last tests cover stopping with work still open, stopping before starting, and a port already in
 * use.
 */
#include "net/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include "net/http_client.h"
#include "support/raw_connection.h"
#include "support/trickling_client.h"
#include "support/wait.h"

namespace korva {
namespace {

using namespace std::chrono_literals;
using testing::RawConnection;

// Holds one server and one client for each test. Routes come first, then start(), then requests.
class HttpServerTest : public ::testing::Test {
 protected:
  // Binds the routes registered so far and starts serving.
  void start() {
    // Port 0 asks the kernel for a free port, so tests need not agree on a number.
    auto bound = server.bind("127.0.0.1", 0);
    ASSERT_TRUE(bound) << bound.error().message();
    port = *bound;
    server.start();
  }
  std::string url(const std::string& target) { return "http://127.0.0.1:" + std::to_string(port) + target; }
  // Sends one request and returns the whole answer or the transport error. A status such as 404 is
  // still a successful result, so tests check the two separately. It needs the port, so start()
  // comes first.
  Result<HttpResponse> send(const std::string& method, const std::string& target,
                            std::optional<std::string> body = {}, HttpHeaders headers = {}) {
    return client.send({method, url(target), std::move(headers), std::move(body)});
  }

  HttpServer server;
  int port = 0;
  MapEnvironment env;
  // The client is built from env, which therefore has to be declared above it.
  HttpClient client{env};
};

// A route matches its path exactly: neither a trailing slash nor a longer name falls back to
// /wakeup.
TEST_F(HttpServerTest, RoutesExactPathsAndAnswersOthersWithNotFound) {
  server.handle("/wakeup",
                [](const ServerRequest& req, ServerResponse& res) { res.body = "woke " + req.method; });
  start();

  auto routed = send("POST", "/wakeup", "{}");
  ASSERT_TRUE(routed);
  EXPECT_EQ(routed->body, "woke POST");
  for (std::string target : {"/wakeup/", "/wakeupx", "/", "/other"}) {
    auto missing = send("GET", target);
    ASSERT_TRUE(missing) << target;
    EXPECT_EQ(missing->status, 404) << target;
    EXPECT_EQ(missing->body, "404 page not found\n");
    // The server writes these headers itself, as no handler runs for an unknown path.
    EXPECT_EQ(missing->headers.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(missing->headers.get("X-Content-Type-Options"), "nosniff");
  }
}

// Routing looks only at the path, so any method name reaches the handler, and an unknown path is a
// 404 whatever the method.
TEST_F(HttpServerTest, UnusualMethodsReachTheirRoute) {
  // /healthz takes any method; /wakeup checks the method itself.
  server.handle("/healthz",
                [](const ServerRequest& req, ServerResponse& res) { res.body = "ok " + req.method; });
  server.handle("/wakeup", [](const ServerRequest& req, ServerResponse& res) {
    // textError() ends the text with a newline, which the expected bodies below include.
    if (req.method != "POST") textError(res, 405, "method not allowed");
  });
  start();
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"PROPFIND", "/healthz", 200, "ok PROPFIND"},
      {"TRACE", "/healthz", 200, "ok TRACE"},
      {"CONNECT", "/healthz", 200, "ok CONNECT"},
      {"PROPFIND", "/wakeup", 405, "method not allowed\n"},
      {"TRACE", "/wakeup", 405, "method not allowed\n"},
      {"PROPFIND", "/nowhere", 404, "404 page not found\n"},
      {"TRACE", "/nowhere", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    RawConnection connection(port);
    // The request is written by hand so that the method goes out exactly as listed.
    connection.send(c.method + " " + c.path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string statusLine = "HTTP/1.1 " + std::to_string(c.status) + " ";
    // Putting the blank line before the body checks that the body starts right after the head,
    // with nothing in front of it.
    ASSERT_TRUE(connection.readUntil("\r\n\r\n" + c.body))
        << c.method << " " << c.path << ": " << connection.received();
    EXPECT_TRUE(connection.received().starts_with(statusLine)) << connection.received();
  }
}

// The route exists and would answer 200 with an empty body, so the 414 shows that the request was
// refused before its handler ran.
TEST_F(HttpServerTest, OverLongUriIsAnsweredUriTooLong) {
  server.handle("/healthz", [](const ServerRequest&, ServerResponse&) {});
  start();
  RawConnection connection(port);
  connection.send("GET /healthz?" + std::string(20000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(connection.readUntil("\r\n\r\n414 URI Too Long\n")) << connection.received();
  EXPECT_TRUE(connection.received().starts_with("HTTP/1.1 414 ")) << connection.received();
  EXPECT_NE(connection.received().find("Content-Type: text/plain; charset=utf-8"), std::string::npos);
}

// With no body there is no type to declare, but the length must still be sent so that the client
// knows the answer is over.
TEST_F(HttpServerTest, EmptyAnswerHasNoContentTypeAndZeroLength) {
  server.handle("/healthz", [](const ServerRequest&, ServerResponse&) {});
  start();
  auto response = send("GET", "/healthz");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "");
  EXPECT_FALSE(response->headers.has("Content-Type"));
  EXPECT_EQ(response->headers.get("Content-Length"), "0");
}

// The handler copies the request out, and the checks run once its answer has arrived.
TEST_F(HttpServerTest, HandlerSeesQueryHeadersAndRemoteAddress) {
  ServerRequest seen;
  server.handle("/echo", [&](const ServerRequest& req, ServerResponse&) { seen = req; });
  start();
  ASSERT_TRUE(send("GET", "/echo?since=s%201&timeout=8000&a=1", {}, {{"X-Token", "abc"}}));
  EXPECT_EQ(seen.path, "/echo");
  // The raw query keeps its escapes while the parsed one is decoded: "s%201" becomes "s 1".
  EXPECT_EQ(seen.rawQuery, "since=s%201&timeout=8000&a=1");
  EXPECT_EQ(seen.query, (QueryValues{{"since", "s 1"}, {"timeout", "8000"}, {"a", "1"}}));
  // Sent as X-Token and found as x-token: header names are looked up without regard to case.
  EXPECT_EQ(seen.headers.get("x-token"), "abc");
  // The client's port differs from run to run, so only the address in front of it is compared.
  EXPECT_TRUE(seen.remoteAddress.starts_with("127.0.0.1:")) << seen.remoteAddress;
}

// The limit is inclusive: 65536 bytes are accepted and 65537 are answered with 413.
TEST_F(HttpServerTest, BodiesOverTheRouteLimitAreRefusedWithoutTheHandler) {
  std::vector<size_t> sizes;
  std::mutex mu;
  // Both routes share this handler, so the list of sizes shows which requests got through.
  auto record = [&](const ServerRequest& req, ServerResponse&) {
    std::lock_guard lock(mu);
    sizes.push_back(req.body.size());
  };
  // The third argument is the route's body limit. The next route is given none and takes the 65537
  // bytes whole.
  server.handle("/limited", record, 65536);
  server.handle("/whole", record);
  start();
  std::string big(65537, 'x');
  auto over = send("POST", "/limited", big);
  ASSERT_TRUE(over) << over.error().message();
  EXPECT_EQ(over->status, 413);
  EXPECT_EQ(over->body, "request body too large\n");
  ASSERT_TRUE(send("POST", "/limited", std::string(65536, 'x')));
  ASSERT_TRUE(send("POST", "/whole", big));
  // A chunked body is refused once it grows past the limit.
  RawConnection chunked(port);
  chunked.send("POST /limited HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
  // Each chunk is 0x8000, or 32768, bytes. Two add up to exactly 65536, the limit, and the third
  // exceeds it. The closing zero chunk is never sent, so the refusal has to come before the body
  // ends.
  for (int i = 0; i < 3; ++i) chunked.send("8000\r\n" + std::string(0x8000, 'c') + "\r\n");
  EXPECT_TRUE(chunked.readUntil("request body too large\n")) << chunked.received();
  EXPECT_TRUE(chunked.received().starts_with("HTTP/1.1 413 ")) << chunked.received();
  std::lock_guard lock(mu);
  // Only the two accepted bodies are listed; neither the refused one with a length nor the chunked
  // one reached the handler.
  EXPECT_EQ(sizes, (std::vector<size_t>{65536, 65537}));
}

// The server must read a body off the socket even if nobody wants it, or its bytes would be taken
// for the next request.
TEST_F(HttpServerTest, BodiesOfUnknownPathsAndOfEveryMethodAreReadAndDropped) {
  std::vector<std::string> seen;
  std::mutex mu;
  auto record = [&](const ServerRequest& req, ServerResponse& res) {
    std::lock_guard lock(mu);
    seen.push_back(req.method + " " + std::to_string(req.body.size()));
    res.body = "seen";
  };
  // A limit of 0 does not refuse the request: the handler runs and sees an empty body.
  server.handle("/none", record, 0);
  server.handle("/healthz", [](const ServerRequest&, ServerResponse& res) { res.body = "fine"; });
  start();
  // Larger than the server's read buffer, so what is left unread would stay in the socket.
  std::string body(100000, 'b');
  std::string rest = " HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + body;
  for (std::string method : {"GET", "OPTIONS", "TRACE", "DELETE"}) {
    RawConnection connection(port);
    connection.send(method + " /none" + rest);
    ASSERT_TRUE(connection.readUntil("seen")) << method << ": " << connection.received();
    // Sent on the same connection. If any of the 100000 bytes were still unread, the server would
    // parse them in place of this request line.
    connection.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(connection.readUntil("fine")) << method << ": " << connection.received();
  }
  RawConnection connection(port);
  connection.send("POST /nowhere" + rest);
  ASSERT_TRUE(connection.readUntil("404 page not found\n")) << connection.received();
  connection.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(connection.readUntil("fine")) << connection.received();
  std::lock_guard lock(mu);
  // One entry for each method, each with size 0; the POST to the unknown path adds none.
  EXPECT_EQ(seen, (std::vector<std::string>{"GET 0", "OPTIONS 0", "TRACE 0", "DELETE 0"}));
}

// Whether the body ends early, is malformed or just stalls, the client gets the same 400 and the
// connection is closed.
TEST_F(HttpServerTest, BodiesThatDoNotArriveWholeNeverReachTheHandler) {
  std::atomic<int> handled = 0;
  server.handle("/whole", [&](const ServerRequest&, ServerResponse&) { ++handled; });
  start();
  const std::string chunked = "POST /whole HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string request;
    bool closeWrite;  // the client ends its side after sending
  };
  // The first sends 10 of 100 bytes and the second a chunk size that is not hexadecimal. The third
  // ends without the zero chunk, and the fourth has the zero chunk but not the blank line that
  // must follow it.
  const Case cases[] = {
      {"POST /whole HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123456789", true},
      {chunked + "zz\r\n", false},
      {chunked + "5\r\nhello\r\n", true},
      {chunked + "5\r\nhello\r\n0\r\n", true},
      // One that stops sending is refused once the server gives up waiting.
      {"POST /whole HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123456789", false},
  };
  for (const Case& c : cases) {
    RawConnection connection(port);
    const auto sent = std::chrono::steady_clock::now();
    connection.send(c.request);
    if (c.closeWrite) connection.closeWrite();
    // The long limit is for the last case, which ends only when the server's own wait runs out.
    EXPECT_TRUE(connection.readToEnd(20s)) << c.request;
    // The end of a client that hung up may come with its last bytes: it is noticed at once, not when
    // the body stops arriving for 5 s.
    if (c.closeWrite) {
      // Kept under the 5 s wait, so a server that merely timed out would fail here.
      EXPECT_LT(std::chrono::steady_clock::now() - sent, 4s) << c.request;
    }
    EXPECT_TRUE(connection.received().starts_with("HTTP/1.1 400 Bad Request\r\n")) << connection.received();
    EXPECT_TRUE(connection.received().ends_with("\r\n\r\nfailed to read body\n")) << connection.received();
  }
  EXPECT_EQ(handled, 0);
}

// All three requests use one connection, so a single body byte left behind by the first or second
// would break the one after it.
TEST_F(HttpServerTest, UnreadBodiesNeverSpoilTheNextRequestOnTheConnection) {
  server.handle(
      "/limited",
      [](const ServerRequest& req, ServerResponse& res) { res.body = std::to_string(req.body.size()); }, 0);
  server.handle("/healthz", [](const ServerRequest&, ServerResponse& res) { res.body = "fine"; });
  start();
  // One request after the other, as clients send them; bodies larger than the server's read buffer,
  // so what is left unread stays in the socket.
  std::string body(10000, 'b');
  // Everything after the request line, shared by both POSTs.
  std::string post = "Host: x\r\nContent-Length: 10000\r\n\r\n" + body;
  RawConnection connection(port);
  connection.send("POST /nowhere HTTP/1.1\r\n" + post);
  ASSERT_TRUE(connection.readUntil("404 page not found\n")) << connection.received();
  connection.send("POST /limited HTTP/1.1\r\n" + post);
  // The handler reports the size it saw: 0, although 10000 bytes were sent, because the route's
  // limit is 0.
  ASSERT_TRUE(connection.readUntil("\r\n\r\n0")) << connection.received();
  connection.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(connection.readUntil("fine")) << connection.received();
}

// The client offers compression and asks for ten bytes only; the server honours neither and sends
// all 5000 bytes with status 200.
TEST_F(HttpServerTest, AnswersGoOutUncompressedAndWhole) {
  std::string text(5000, 'a');
  server.handle("/text", [&](const ServerRequest&, ServerResponse& res) {
    res.headers.set("Content-Type", "text/plain");
    res.body = text;
  });
  start();
  auto response = send("GET", "/text", {}, {{"Accept-Encoding", "gzip, br"}, {"Range", "bytes=0-9"}});
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_FALSE(response->headers.has("Content-Encoding"));
  EXPECT_EQ(response->body, text);
}

// A stream has no end of its own here: it runs until write() returns false because the client is
// gone.
TEST_F(HttpServerTest, StreamNoticesTheClientLeaving) {
  std::atomic<bool> streamEnded = false;
  server.handle("/events", [&](const ServerRequest&, ServerResponse& res) {
    res.headers.set("Content-Type", "text/event-stream");
    // The handler only sets the headers and this function; the server calls it with the writer
    // that sends the events.
    res.stream = [&](StreamWriter& writer) {
      while (writer.write(": tick\n\n")) writer.pause(10ms);
      streamEnded = true;
    };
  });
  start();
  RawConnection connection(port);
  connection.send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(connection.readUntil(": tick\n\n"));
  EXPECT_NE(connection.received().find("Content-Type: text/event-stream"), std::string::npos);
  // Closing from the client's side is the only thing that can end the loop while the server keeps
  // running.
  connection.close();
  EXPECT_TRUE(testing::waitUntil([&] { return streamEnded.load(); }));
}

// Stops the server with one stream asleep and one kept-alive connection idle; neither may use up
// the time limit.
TEST_F(HttpServerTest, StopEndsStreamsAndOpenConnections) {
  std::atomic<bool> streamEnded = false;
  server.handle("/events", [&](const ServerRequest&, ServerResponse& res) {
    res.headers.set("Content-Type", "text/event-stream");
    res.stream = [&](StreamWriter& writer) {
      writer.write(": connected\n\n");
      // pause() returns true after a full wait and false when the server is stopping. An hour is
      // far longer than the test, so only an early wake-up can end this loop.
      while (writer.pause(1h)) {
      }
      EXPECT_TRUE(writer.stopping());
      // Once stopping, the writer refuses further data instead of sending it.
      EXPECT_FALSE(writer.write("late"));
      streamEnded = true;
    };
  });
  server.handle("/healthz", [](const ServerRequest&, ServerResponse&) {});
  start();
  RawConnection stream(port), idle(port);
  stream.send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(stream.readUntil(": connected"));
  idle.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
  // After this answer the connection stays open with no request on it, which is the idle state the
  // test needs.
  ASSERT_TRUE(idle.readUntil("\r\n\r\n"));

  EXPECT_TRUE(server.stop(10s));
  // No waiting is needed: stop() returns success only after the stream function has finished.
  EXPECT_TRUE(streamEnded);
  EXPECT_TRUE(server.wait());
  // Nobody is listening any more, so this is a transport error and not an HTTP status.
  EXPECT_FALSE(send("GET", "/healthz"));
}

// A handler that does not return makes stop() give up and report failure, and wait() still
// succeeds afterwards.
TEST_F(HttpServerTest, StopIsBoundedByItsTimeLimit) {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::atomic<bool> entered = false;
  server.handle("/slow", [&](const ServerRequest&, ServerResponse&) {
    entered = true;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return released; });
  });
  start();
  // send() blocks until there is an answer, so it needs its own thread. Its result is ignored
  // because the stop may cut the connection.
  std::thread request([&] { (void)send("GET", "/slow"); });
  // Stopping before the handler is inside would find nothing to wait for and could succeed.
  ASSERT_TRUE(testing::waitUntil([&] { return entered.load(); }));

  auto stopped = server.stop(100ms);
  EXPECT_FALSE(stopped);
  EXPECT_TRUE(server.wait());

  {
    // The handler has to be let go before the test ends, since it waits on local variables and the
    // request thread may still be waiting for it.
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  request.join();
}

// The server is held by pointer so that the test can destroy it at a chosen moment and time how
// long that takes.
TEST(HttpServerShutdownTest, ATricklingClientDoesNotHoldTheShutdown) {
  auto server = std::make_unique<HttpServer>();
  std::atomic<int> handled = 0;
  server->handle("/healthz", [&](const ServerRequest&, ServerResponse&) { ++handled; });
  auto port = server->bind("127.0.0.1", 0);
  ASSERT_TRUE(port);
  server->start();
  testing::TricklingClient client(*port);
  ASSERT_TRUE(testing::waitUntil([&] { return client.started(); }));
  // Connections are accepted in order: once a later one is answered, the trickling one is in the server.
  RawConnection probe(*port);
  probe.send("GET /elsewhere HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(probe.readUntil("404 page not found\n")) << probe.received();

  // The unfinished request is still open after 100 ms, so stop() reports failure.
  EXPECT_FALSE(server->stop(100ms));
  EXPECT_TRUE(server->wait());
  // The destructor waits for handlers, not for connections still sending their request.
  auto destroyed = std::async(std::launch::async, [&] { server.reset(); });
  // The destructor runs on another thread, so a hang shows up as a failed check here and does not
  // block the test for good.
  EXPECT_EQ(destroyed.wait_for(10s), std::future_status::ready);
  client.stop();  // lets a server that waits for the client end the test all the same
  // The other thread must be done with the server before the test's variables go away.
  destroyed.wait();
  // The trickled request never became whole, and the probe asked for a different path.
  EXPECT_EQ(handled, 0);
}

// Each step must be harmless when the earlier ones were skipped: stopping a server that was never
// bound succeeds, and waiting for it returns.
TEST(HttpServerLifecycleTest, StopBeforeStartAndBeforeBind) {
  HttpServer unbound;
  EXPECT_TRUE(unbound.stop(1s));
  EXPECT_TRUE(unbound.wait());

  HttpServer bound;
  auto port = bound.bind("127.0.0.1", 0);
  ASSERT_TRUE(port);
  EXPECT_TRUE(bound.stop(1s));
  // A start() that comes after stop() must not bring the server back to life, or the wait() below
  // would not return.
  bound.start();
  EXPECT_TRUE(bound.wait());
}

// A second server asks for the very port the first is using. The failure is returned as a value
// from bind(), and its message names the address, the failing step and the system's reason.
TEST(HttpServerLifecycleTest, BusyPortIsReported) {
  HttpServer first, second;
  auto port = first.bind("127.0.0.1", 0);
  ASSERT_TRUE(port);
  first.start();
  auto taken = second.bind("127.0.0.1", *port);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(),
            "listen tcp 127.0.0.1:" + std::to_string(*port) + ": bind: address already in use");
}

}  // namespace
}  // namespace korva
