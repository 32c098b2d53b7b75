// The server against clients that try to take it down: readers that never read, bodies and heads
// that never end, many connections from one address, heads held open to fill the memory. Every other
// client is still served, and no half-read request reaches a handler.
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "net/http_server.h"
#include "support/raw_connection.h"
#include "support/wait.h"

namespace korva {
namespace {

using namespace std::chrono_literals;
using testing::RawConnection;

class HttpServerAbuse : public ::testing::Test {
 protected:
  HttpServerAbuse() {
    server.handle("/healthz", [&](const ServerRequest&, ServerResponse& res) {
      countedAtProbe = counted.load();
      res.body = "ok";
    });
    server.handle("/count", [&](const ServerRequest&, ServerResponse& res) {
      ++counted;
      res.body = "c";
    });
    server.handle("/big", [](const ServerRequest&, ServerResponse& res) { res.body.assign(256 << 10, 'b'); });
    server.handle("/echo", [&](const ServerRequest& req, ServerResponse& res) {
      ++handled;
      res.body = req.body;
    });
  }
  void start(const HttpServerLimits& limits = {}) {
    server.setLimits(limits);
    auto bound = server.bind("127.0.0.1", 0);
    ASSERT_TRUE(bound) << bound.error().message();
    port = *bound;
    server.start();
  }
  // A fresh connection's /healthz is answered well within the server's stall limits.
  bool probe(const char* from = nullptr) {
    RawConnection connection(port, from);
    connection.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
    return connection.readUntil("\r\n\r\nok", 3s);
  }

  HttpServer server;
  int port = 0;
  std::atomic<int> handled = 0;
  std::atomic<int> counted = 0, countedAtProbe = -1;
};

TEST_F(HttpServerAbuse, ReadersThatNeverReadHoldNoThread) {
  start();
  // More such clients than the server has threads, each asking for far more than the socket buffers
  // hold; before, each pinned a thread in a blocking write for the whole stall limit.
  std::string requests;
  for (int i = 0; i < 64; ++i) requests += "GET /big HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<std::unique_ptr<RawConnection>> stuck;
  for (int i = 0; i < 48; ++i) {
    stuck.push_back(std::make_unique<RawConnection>(port));
    stuck.back()->send(requests);
  }
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(probe()) << i;
}

TEST_F(HttpServerAbuse, ClientsThatPipelineManyRequestsTakeTurnsWithTheOthers) {
  start();
  constexpr int kEach = 5000;
  std::string requests;
  for (int i = 0; i < kEach; ++i) requests += "GET /count HTTP/1.1\r\nHost: x\r\n\r\n";
  // More such clients than the server runs threads at once; each reads its answers as they come, until
  // the server closes the connection after the last.
  std::vector<std::unique_ptr<RawConnection>> pipelines;
  std::vector<std::jthread> senders, readers;
  for (int i = 0; i < 4; ++i) {
    RawConnection& c = *pipelines.emplace_back(std::make_unique<RawConnection>(port));
    senders.emplace_back([&c, &requests] { c.send(requests); });
    readers.emplace_back([&c] { c.readUntil("no such answer", 60s); });
  }
  ASSERT_TRUE(testing::waitUntil([&] { return counted > 100; }));
  ASSERT_TRUE(probe());
  // Answered after a few turns of the others, not once a whole pipeline had been served.
  EXPECT_LT(countedAtProbe, kEach / 2) << "of " << 4 * kEach;
  senders.clear();
  for (auto& c : pipelines) c->closeWrite();
}

TEST_F(HttpServerAbuse, AHeadOrBodyMustBeWholeInTimeHoweverSlowlyItTrickles) {
  start({.headTimeout = 1s, .bodyTimeout = 1s});
  RawConnection body(port), head(port);
  body.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n");
  head.send("GET /healthz HTTP/1.1\r\nX: ");
  // A byte every 50 ms resets any stall timer: only an overall deadline ends them.
  bool bodyEnded = false, headEnded = false;
  auto deadline = std::chrono::steady_clock::now() + 15s;
  while (!(bodyEnded && headEnded) && std::chrono::steady_clock::now() < deadline) {
    bodyEnded = bodyEnded || !body.trickle('x') || body.readToEnd(50ms);
    headEnded = headEnded || !head.trickle('x') || head.readToEnd(50ms);
  }
  EXPECT_TRUE(bodyEnded && headEnded);
  EXPECT_TRUE(body.received().starts_with("HTTP/1.1 400 ")) << body.received();
  EXPECT_EQ(handled, 0);
}

TEST_F(HttpServerAbuse, OneAddressCannotTakeEveryConnection) {
  start({.connectionsPerAddress = 4});
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 4; ++i) held.push_back(std::make_unique<RawConnection>(port));
  ASSERT_TRUE(probe("127.0.0.2"));
  // The fifth from the same address is closed at once.
  RawConnection fifth(port);
  EXPECT_TRUE(fifth.readToEnd());
  EXPECT_EQ(fifth.received(), "");
  // Others are still welcome, and a place that frees up is taken again.
  EXPECT_TRUE(probe("127.0.0.2"));
  held.pop_back();
  EXPECT_TRUE(testing::waitUntil([&] { return probe(); }));
}

TEST_F(HttpServerAbuse, UnfinishedHeadsShareABoundedMemory) {
  start({.headMemory = 256 << 10});
  // Each holds an unfinished head well within the head limit; together they pass the budget.
  std::string part = "GET /healthz HTTP/1.1\r\nHost: x\r\nX: " + std::string(100 << 10, 'a');
  std::vector<std::unique_ptr<RawConnection>> heads;
  int refused = 0;
  for (int i = 0; i < 6; ++i) {
    heads.push_back(std::make_unique<RawConnection>(port));
    heads.back()->send(part);
  }
  for (auto& connection : heads)
    if (connection->readUntil("HTTP/1.1 431 ", 2s)) ++refused;
  EXPECT_GE(refused, 3);
  EXPECT_TRUE(probe());
}

TEST_F(HttpServerAbuse, AnHttp10RequestFramedInChunksEndsTheConnection) {
  start();
  RawConnection connection(port);
  connection.send(
      "POST /echo HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: "
      "chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n"
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 8\r\n\r\nsmuggled");
  EXPECT_TRUE(connection.readToEnd()) << connection.received();
  EXPECT_TRUE(connection.received().ends_with("\r\n\r\nhi")) << connection.received();
  EXPECT_EQ(handled, 1);
}

}  // namespace
}  // namespace korva
