// HttpClient handing an answer over piece by piece (HttpRequest::onBody), for answers that never end.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "net/http_client.h"
#include "support/fake_http_server.h"
#include "support/wait.h"

namespace korva {
namespace {

using namespace std::chrono_literals;

struct Piece {
  int status;
  std::string bytes;
};

TEST(HttpClientStreamTest, HandsOverEachPieceWhileTheAnswerIsStillOpen) {
  std::mutex mu;
  std::condition_variable seen;
  std::vector<Piece> pieces;  // guarded by mu
  testing::FakeHttpServer server;
  server.setHandler([&](const ServerRequest&, ServerResponse& response) {
    response.stream = [&](StreamWriter& writer) {
      writer.write("one\n");
      // The second piece goes out only once the reader has the first: a client that waited for the whole
      // answer would never see it.
      std::unique_lock lock(mu);
      if (seen.wait_for(lock, 10s, [&] { return !pieces.empty(); })) writer.write("two\n");
    };
  });
  MapEnvironment env;
  HttpRequest request{.url = server.url() + "/stream"};
  request.onBody = [&](int status, std::string_view bytes) {
    std::lock_guard lock(mu);
    pieces.push_back({status, std::string(bytes)});
    seen.notify_all();
    return true;
  };

  auto response = HttpClient(env, {.timeout = 20s}).send(request);

  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "");
  std::string all;
  for (const Piece& piece : pieces) {
    EXPECT_EQ(piece.status, 200);
    all += piece.bytes;
  }
  EXPECT_EQ(all, "one\ntwo\n");
}

TEST(HttpClientStreamTest, PassesTheStatusOfAnErrorAnswer) {
  testing::FakeHttpServer server;
  server.on("GET", "/missing", testing::FakeResponse{404, "nope", {}});
  MapEnvironment env;
  std::vector<Piece> pieces;
  HttpRequest request{.url = server.url() + "/missing"};
  request.onBody = [&](int status, std::string_view bytes) {
    pieces.push_back({status, std::string(bytes)});
    return true;
  };

  auto response = HttpClient(env).send(request);

  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->status, 404);
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0].status, 404);
  EXPECT_EQ(pieces[0].bytes, "nope");
}

TEST(HttpClientStreamTest, AReaderThatStopsEndsTheTransfer) {
  std::atomic<bool> clientLeft = false;
  testing::FakeHttpServer server;
  server.setHandler([&](const ServerRequest&, ServerResponse& response) {
    response.stream = [&](StreamWriter& writer) {
      writer.write("first\n");
      while (!writer.clientGone() && !writer.stopping() && writer.pause(20ms)) {
      }
      clientLeft = writer.clientGone();
    };
  });
  MapEnvironment env;
  HttpRequest request{.url = server.url() + "/endless"};
  request.onBody = [](int, std::string_view) { return false; };

  auto response = HttpClient(env, {.timeout = 20s}).send(request);

  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message(), "Get \"" + server.url() + "/endless\": body reader stopped");
  EXPECT_TRUE(testing::waitUntil([&] { return clientLeft.load(); }));
}

}  // namespace
}  // namespace korva
