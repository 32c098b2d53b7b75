#include "net/http_client.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "base/strings.h"
#include "support/fake_http_server.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace korva {
namespace {

using testing::FakeHttpServer;
using testing::FakeResponse;

TEST(HttpClientTest, SendsTheRequestAndReadsTheWholeAnswer) {
  FakeHttpServer server;
  server.on("GET", "/api/v1/x", FakeResponse{200, std::string(100000, 'b'), {{"X-Answer", "yes"}}});
  MapEnvironment env;
  HttpClient client(env);

  auto response = client.send({"GET", server.url() + "/api/v1/x?a=1", {{"Authorization", "token t"}}, {}});

  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, std::string(100000, 'b'));
  EXPECT_EQ(response->headers.get("x-answer"), "yes");
  auto recorded = server.requests();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].rawQuery, "a=1");
  EXPECT_EQ(recorded[0].headers.get("Authorization"), "token t");
  // Nothing the caller did not ask for.
  EXPECT_FALSE(recorded[0].headers.has("Content-Type"));
  EXPECT_FALSE(recorded[0].headers.has("Accept"));
}

TEST(HttpClientTest, AnswerBeyondTheBodyLimitIsAnError) {
  FakeHttpServer server;
  server.on("GET", "/big", FakeResponse{200, std::string(100000, 'b')});
  MapEnvironment env;
  const std::string url = server.url() + "/big";

  auto exact = HttpClient(env, {.maxBodyBytes = 100000}).send({"GET", url, {}, {}});
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(exact->body.size(), 100000u);

  auto over = HttpClient(env, {.maxBodyBytes = 99999}).send({"GET", url, {}, {}});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "Get \"" + url + "\": answer larger than 99999 bytes");
}

TEST(HttpClientTest, MethodsCarryTheirBodies) {
  FakeHttpServer server;
  MapEnvironment env;
  HttpClient client(env);
  for (std::string method : {"POST", "PATCH", "PUT", "DELETE"}) {
    auto response =
        client.send({method, server.url() + "/x", {{"Content-Type", "application/json"}}, "{\"a\":1}"});
    ASSERT_TRUE(response) << response.error().message();
  }
  ASSERT_TRUE(client.send({"POST", server.url() + "/empty", {}, std::nullopt}));

  auto recorded = server.requests();
  ASSERT_EQ(recorded.size(), 5u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(recorded[i].body, "{\"a\":1}") << recorded[i].method;
    EXPECT_EQ(recorded[i].headers.get("Content-Type"), "application/json") << recorded[i].method;
  }
  EXPECT_EQ(recorded[1].method, "PATCH");
  EXPECT_EQ(recorded[4].body, "");
  EXPECT_FALSE(recorded[4].headers.has("Content-Type"));
}

TEST(HttpClientTest, ErrorStatusIsAnAnswerNotAnError) {
  FakeHttpServer server;
  MapEnvironment env;
  auto response = HttpClient(env).send({"GET", server.url() + "/missing", {}, {}});
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 404);
  EXPECT_EQ(response->body, "404 page not found\n");
}

TEST(HttpClientTest, TransportFailureNamesMethodAndUrl) {
  int port;
  {
    FakeHttpServer gone;
    port = gone.port();
  }
  MapEnvironment env;
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  auto response = HttpClient(env).send({"POST", url, {}, "{}"});
  ASSERT_FALSE(response);
  EXPECT_TRUE(response.error().message().starts_with("Post \"" + url + "\": ")) << response.error().message();
}

TEST(HttpClientTest, HttpsTrustsTheCaFromSslCertFile) {
  FakeHttpServer server(FakeHttpServer::Scheme::https);
  server.on("GET", "/ok", FakeResponse{200, "secure", {}});

  MapEnvironment trusting{{"SSL_CERT_FILE", testing::TestCa::get().caFile()}};
  auto response = HttpClient(trusting).send({"GET", server.url() + "/ok", {}, {}});
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->body, "secure");

  testing::TempDir dir;
  testing::writeFile(dir.file("certs/test-ca.pem"), testing::readFile(testing::TestCa::get().caFile()));
  MapEnvironment trustingDir{{"SSL_CERT_DIR", dir.file("certs")}};
  auto viaDir = HttpClient(trustingDir).send({"GET", server.url() + "/ok", {}, {}});
  ASSERT_TRUE(viaDir) << viaDir.error().message();
  // A system's layout: hash-named links beside the files, and the bundle file inside the directory too.
  std::filesystem::create_symlink("test-ca.pem", dir.file("certs/9d66eef0.0"));
  testing::writeFile(dir.file("certs/bundle.crt"), testing::readFile(testing::TestCa::get().caFile()));
  MapEnvironment trustingBoth{{"SSL_CERT_FILE", dir.file("certs/bundle.crt")},
                              {"SSL_CERT_DIR", dir.file("certs")}};
  for (int i = 0; i < 2; ++i) {
    auto viaBoth = HttpClient(trustingBoth).send({"GET", server.url() + "/ok", {}, {}});
    ASSERT_TRUE(viaBoth) << viaBoth.error().message();
  }

  MapEnvironment plain;
  auto untrusted = HttpClient(plain).send({"GET", server.url() + "/ok", {}, {}});
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(untrusted.error().message().starts_with("Get \"" + server.url() + "/ok\": "));
  // Localhost is in the certificate too.
  std::string byName = "https://localhost:" + std::to_string(server.port()) + "/ok";
  EXPECT_TRUE(HttpClient(trusting).send({"GET", byName, {}, {}}));
}

// A redirect that would turn a request that changes state into a GET, or resend it without its body, is
// an error naming the status and the target, never a success of the redirected request. The Location field
// is known in any letter case (proxies speaking HTTP/2 send lower-case names).
TEST(HttpClientTest, RedirectsThatDropTheMethodAreRefusedForRequestsThatChangeState) {
  FakeHttpServer server;
  MapEnvironment env;
  for (const auto& [status, locationName] : {std::pair{301, "Location"}, std::pair{302, "Location"},
                                             std::pair{303, "Location"}, std::pair{302, "location"}}) {
    server.on("", "/old", FakeResponse{status, "", {{locationName, "/new?x=1"}}});
    for (std::string method : {"POST", "PUT", "PATCH", "DELETE"}) {
      auto response = HttpClient(env).send({method, server.url() + "/old", {}, "{}"});
      ASSERT_FALSE(response) << method << " " << status << " " << locationName;
      std::string op = method.substr(0, 1);
      for (char c : method.substr(1)) op += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      EXPECT_EQ(
          response.error().message(),
          fmt::format("{} \"{}/old\": refusing to follow the {} redirect to \"{}/new?x=1\": a {} request may "
                      "follow only 307 and 308, which keep its method and body",
                      op, server.url(), status, server.url(), method));
    }
  }
  EXPECT_TRUE(server.requestsTo("", "/new").empty());

  // GET follows them as before.
  server.on("GET", "/new", FakeResponse{200, "moved", {{"X-Final", "1"}}});
  auto response = HttpClient(env).send({"GET", server.url() + "/old", {}, {}});
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->body, "moved");
  EXPECT_EQ(response->headers.get("X-Final"), "1");
  EXPECT_FALSE(response->headers.has("Location"));
}

TEST(HttpClientTest, HeaderFieldsWithControlCharactersAreNeverSent) {
  FakeHttpServer server;
  server.on("", "/x", FakeResponse{200, "ok"});
  MapEnvironment env;
  for (const std::string& value :
       std::vector<std::string>{"a\nb", "a\r\nX-Injected: evil", "a\x7f", std::string("a\0b", 3)}) {
    auto response = HttpClient(env).send({"POST", server.url() + "/x", {{"X-Room", value}}, "{}"});
    ASSERT_FALSE(response) << goQuote(value);
    EXPECT_EQ(response.error().message(),
              "Post \"" + server.url() + "/x\": net/http: invalid header field value for \"X-Room\"");
  }
  auto badName = HttpClient(env).send({"GET", server.url() + "/x", {{"X Room", "v"}}, {}});
  ASSERT_FALSE(badName);
  EXPECT_EQ(badName.error().message(),
            "Get \"" + server.url() + "/x\": net/http: invalid header field name \"X Room\"");
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(HttpClient(env).send({"GET", server.url() + "/x", {{"X-Tab", "a\tb"}}, {}}));
}

TEST(HttpClientTest, ErrorsShowNoPassword) {
  MapEnvironment env;
  auto response = HttpClient(env).send({"GET", "http://user:hunter2@127.0.0.1:1/x", {}, {}});
  ASSERT_FALSE(response);
  EXPECT_TRUE(response.error().message().starts_with("Get \"http://user:xxxxx@127.0.0.1:1/x\": "))
      << response.error().message();
}

TEST(HttpClientTest, TemporaryRedirectKeepsMethodAndBody) {
  FakeHttpServer server;
  server.on("POST", "/old", FakeResponse{307, "", {{"Location", "/new"}}});
  MapEnvironment env;
  ASSERT_TRUE(HttpClient(env).send({"POST", server.url() + "/old", {}, "payload"}));
  auto moved = server.requestsTo("", "/new");
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].method, "POST");
  EXPECT_EQ(moved[0].body, "payload");
}

TEST(HttpClientTest, NoFollowModeReturnsTheRedirect) {
  FakeHttpServer server;
  server.on("GET", "/old", FakeResponse{302, "", {{"Location", "/new"}}});
  MapEnvironment env;
  auto response = HttpClient(env, {.followRedirects = false}).send({"GET", server.url() + "/old", {}, {}});
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 302);
  EXPECT_EQ(response->headers.get("location"), "/new");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpClientTest, StopsAfterTenRedirects) {
  FakeHttpServer server;
  server.on("GET", "/loop", FakeResponse{302, "", {{"Location", "/loop"}}});
  MapEnvironment env;
  auto response = HttpClient(env).send({"GET", server.url() + "/loop", {}, {}});
  ASSERT_FALSE(response);
  EXPECT_EQ(server.requests().size(), 11u);
}

TEST(HttpClientTest, TimeLimitCoversTheWholeRequest) {
  FakeHttpServer server;
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  server.setHandler([&](const ServerRequest&, ServerResponse&) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return released; });
  });
  MapEnvironment env;

  auto response = HttpClient(env, {.timeout = std::chrono::milliseconds(200)})
                      .send({"GET", server.url() + "/slow", {}, {}});

  {
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  ASSERT_FALSE(response);
  EXPECT_NE(response.error().message().find("timed out"), std::string::npos) << response.error().message();
}

TEST(HttpClientTest, GoesThroughTheProxyOfTheEnvironment) {
  FakeHttpServer proxy;
  proxy.setHandler([](const ServerRequest&, ServerResponse& res) { res.body = "via proxy"; });
  MapEnvironment env{{"HTTP_PROXY", proxy.url()}};

  auto response = HttpClient(env).send({"GET", "http://forge.example/api?x=1", {}, {}});

  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->body, "via proxy");
  auto recorded = proxy.requests();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].headers.get("Host"), "forge.example");
}

}  // namespace
}  // namespace korva
