// Connection reuse: one connection (over HTTPS, one handshake) serves many requests to a host, and a
// connection the server dropped is retried only where a request may be sent twice.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "net/connection_pool.h"
#include "net/curl_library.h"
#include "net/http_client.h"
#include "net/server_engine.h"
#include "support/dropping_server.h"
#include "support/fake_http_server.h"
#include "support/test_ca.h"

namespace korva {
namespace {

// A connection the client keeps longer than the server may be closed by the server just as a POST is
// written into it, and a POST is never sent again: the pool gives idle connections up well before our
// own servers close them.
static_assert(net::kIdleLimit <= engine::kIdleTimeout / 2);

using testing::DroppingServer;
using testing::FakeHttpServer;

// An HTTPS fake that notes the client address of every request: one address per connection.
class CountingServer {
 public:
  CountingServer() {
    server.setHandler([this](const ServerRequest& request, ServerResponse& response) {
      std::lock_guard lock(mu_);
      addresses_.insert(request.remoteAddress);
      response.body = request.method;
    });
  }
  std::size_t connections() const {
    std::lock_guard lock(mu_);
    return addresses_.size();
  }

  FakeHttpServer server{FakeHttpServer::Scheme::https};

 private:
  mutable std::mutex mu_;
  std::set<std::string> addresses_;  // guarded by mu_
};

MapEnvironment trustingTestCa() { return MapEnvironment{{"SSL_CERT_FILE", testing::TestCa::get().caFile()}}; }

TEST(HttpClientReuseTest, ManyRequestsToOneHostShareOneConnection) {
  struct Case {
    bool reuse;
    std::size_t connections;
  };
  for (const Case& c : {Case{true, 1}, Case{false, 12}}) {
    CountingServer counting;
    MapEnvironment env = trustingTestCa();
    // Separate clients, as the dispatcher makes one per call: the connections belong to the process.
    for (int i = 0; i < 12; ++i) {
      HttpClient client(env, {.reuseConnections = c.reuse});
      HttpRequest request{.method = i % 2 ? "POST" : "GET", .url = counting.server.url() + "/x"};
      if (request.method == "POST") request.body = "{}";
      auto answer = client.send(request);
      ASSERT_TRUE(answer) << answer.error().message();
      EXPECT_EQ(answer->body, request.method);
    }
    EXPECT_EQ(counting.connections(), c.connections) << "reuse=" << c.reuse;
  }
}

TEST(HttpClientReuseTest, ConcurrentRequestsUseNoMoreConnectionsThanRunAtOnce) {
  CountingServer counting;
  MapEnvironment env = trustingTestCa();
  HttpClient client(env);
  constexpr int kThreads = 4;
  std::vector<std::string> failures[kThreads];
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < 15; ++i)
          if (auto answer = client.send({.url = counting.server.url() + "/x"}); !answer)
            failures[t].push_back(answer.error().message());
      });
  }
  for (const auto& failed : failures) EXPECT_TRUE(failed.empty()) << failed.front();
  EXPECT_LE(counting.connections(), static_cast<std::size_t>(kThreads));
}

TEST(HttpClientReuseTest, DroppedConnectionIsRetriedOnlyForReplayableRequests) {
  MapEnvironment env;
  HttpClient client(env);
  {
    DroppingServer server;
    ASSERT_TRUE(client.send({.url = server.url() + "/first"}));
    auto again = client.send({.url = server.url() + "/second"});
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->body, "ok");
    // Sent on the reused connection, dropped, sent once more on a new one.
    EXPECT_EQ(server.requests(), (std::vector<std::string>{"GET /first", "GET /second", "GET /second"}));
    EXPECT_EQ(server.connections(), 2);
  }
  for (auto [method, operation] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "Post"}, {"PUT", "Put"}, {"DELETE", "Delete"}}) {
    DroppingServer server;
    ASSERT_TRUE(client.send({.method = method, .url = server.url() + "/first", .body = "{}"}));
    auto again = client.send({.method = method, .url = server.url() + "/second", .body = "{}"});
    ASSERT_FALSE(again) << method;
    EXPECT_EQ(again.error().message(),
              operation + " \"" + server.url() +
                  "/second\": the server closed the reused connection before answering; a " + method +
                  " request is not sent again");
    EXPECT_EQ(server.requests(), (std::vector<std::string>{method + " /first", method + " /second"}));
  }
}

TEST(HttpClientReuseTest, IdempotencyKeyMakesARequestReplayable) {
  MapEnvironment env;
  HttpClient client(env);
  DroppingServer server;
  ASSERT_TRUE(client.send({.method = "POST", .url = server.url() + "/first", .body = "{}"}));
  HttpRequest keyed{.method = "POST", .url = server.url() + "/second", .body = "{}"};
  keyed.headers.set("Idempotency-Key", "k1");
  auto again = client.send(keyed);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(server.requests(), (std::vector<std::string>{"POST /first", "POST /second", "POST /second"}));
}

TEST(HttpClientReuseTest, KeptConnectionsAreNotInheritedByChildProcesses) {
  FakeHttpServer server;
  MapEnvironment env;
  ASSERT_TRUE(HttpClient(env).send({.url = server.url() + "/x"}));
  int kept = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sin_family != AF_INET ||
        ntohs(peer.sin_port) != server.port())
      continue;
    ++kept;
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "socket " << fd;
  }
  EXPECT_EQ(kept, 1);
}

TEST(CurlLibraryTest, MissingLibraryIsAClearError) {
  auto loaded = net::loadCurlLibrary("libcurl-absent.so.9");
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().message().starts_with("loading libcurl: libcurl-absent.so.9: cannot open"))
      << loaded.error().message();
}

}  // namespace
}  // namespace korva
