#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "net/http_client.h"
#include "support/fake_http_server.h"

namespace korva {
namespace {

using namespace std::chrono_literals;

TEST(HttpClientStopTest, AStopRequestEndsAWaitingRequest) {
  std::mutex mu;
  std::condition_variable released;
  bool release = false;
  testing::FakeHttpServer server;
  server.setHandler([&](const ServerRequest&, ServerResponse& response) {
    std::unique_lock lock(mu);
    released.wait_for(lock, 30s, [&] { return release; });
    response.body = "late";
  });
  MapEnvironment env;
  HttpClient client(env, {.timeout = 30s});
  std::stop_source stop;

  std::jthread stopper([&] {
    if (server.waitForRequests(1)) stop.request_stop();
  });
  auto response = client.send({"GET", server.url() + "/hold", {}, {}}, stop.get_token());
  {
    std::lock_guard lock(mu);
    release = true;
  }
  released.notify_all();

  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message(), "Get \"" + server.url() + "/hold\": request cancelled");
}

TEST(HttpClientStopTest, AnUnusedStopTokenChangesNothing) {
  testing::FakeHttpServer server;
  server.on("GET", "/x", testing::FakeResponse{200, "ok", {}});
  MapEnvironment env;
  HttpClient client(env);
  std::stop_source stop;

  auto response = client.send({"GET", server.url() + "/x", {}, {}}, stop.get_token());

  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->body, "ok");
}

}  // namespace
}  // namespace korva
