// `dispatcher run --dashboard` through the binary: the page and the thought relay answer only with the
// flag, and the relay passes a slot listener's stream through byte for byte until either side leaves.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stop_token>
#include <thread>

#include "base/environment.h"
#include "e2e/dashboard_fixture.h"
#include "net/http_client.h"
#include "support/fake_thought_stream.h"
#include "support/wait.h"

namespace korva::testing {
namespace {

struct StreamRead {
  int status = 0;
  std::string contentType;
  std::string body;
  bool serverEnded = false;  // the answer ended on its own (not because the reader left)
};

// Reads the answer at url as it arrives until `enough` says so (the reader then leaves), the answer ends,
// or stop is requested.
StreamRead readStream(const std::string& url, const std::function<bool(const std::string&)>& enough,
                      std::stop_token stop = {}) {
  static const MapEnvironment env;
  StreamRead read;
  HttpRequest request{.url = url};
  request.onBody = [&](int status, std::string_view piece) {
    read.status = status;
    read.body.append(piece);
    return !enough(read.body);
  };
  auto answer = HttpClient(env).send(request, stop);
  if (answer) {
    read.status = answer->status;
    read.contentType = answer->headers.get("Content-Type");
    if (read.body.empty()) read.body = answer->body;
  }
  read.serverEnded = answer.has_value();
  return read;
}

bool never(const std::string&) { return false; }

class DispatcherDashboard : public DashboardDispatcher {};

TEST_F(DispatcherDashboard, RoutesAnswerOnlyWithTheFlag) {
  addSlot("slot-1");
  start({});
  for (const char* path : {"/ui", "/ui/thoughts/slot-1"}) {
    auto answer = httpCall("GET", url() + path);
    EXPECT_EQ(answer.status, 404) << path;
    EXPECT_EQ(answer.body, "404 page not found\n") << path;
  }
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ((*process)->err().find("dashboard"), std::string::npos) << (*process)->err();

  start({"--dashboard"});
  EXPECT_TRUE((*process)->waitForErr("dispatcher: dashboard at " + url() + "/ui\n"));
  auto page = httpCall("GET", url() + "/ui");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.contentType, "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("<title>korva dispatcher</title>"), std::string::npos);
  EXPECT_NE(page.body.find(R"(<meta name="korva-forgejo-url" content=")" + forgejo.url() + "\">"),
            std::string::npos);
  EXPECT_NE(page.body.find(R"(<meta name="korva-repo" content="opsowner/korva">)"), std::string::npos);

  struct Case {
    std::string method, path;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"POST", "/ui", 405, "method not allowed\n"},
      {"POST", "/ui/thoughts/slot-1", 405, "method not allowed\n"},
      {"GET", "/ui/", 404, "404 page not found\n"},
      {"GET", "/ui/thoughts/slot-9", 404, "404 page not found\n"},
      {"GET", "/ui/thoughts/", 404, "404 page not found\n"},
  };
  for (const Case& c : cases) {
    auto answer = httpCall(c.method, url() + c.path);
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(answer.body, c.body) << c.method << " " << c.path;
  }
  // The rest of the interface is as it was.
  EXPECT_EQ(httpCall("GET", url() + "/queue").body, "[]\n");
  EXPECT_EQ(stop(), 0);
}

TEST_F(DispatcherDashboard, RelaysTheSlotStreamByteForByteUntilItEnds) {
  FakeThoughtStream thoughts(addSlot("slot-1").server());
  start({"--dashboard"});
  const std::vector<std::string> pieces = {
      ": connected\n\n",
      "data: "
      "{\"content\":[{\"text\":\"<script>alert(1)</script>\",\"type\":\"text\"}],\"kind\":\"assistant\"}\n\n",
      std::string("odd bytes \r\n\0\xff\xfe end\n\n", 22),
      std::string(200000, 'x') + "\n\n",
      ": \n\n",
  };
  std::string sent;
  for (const std::string& piece : pieces) {
    thoughts.send(piece);
    sent += piece;
  }
  thoughts.end();
  StreamRead read = readStream(url() + "/ui/thoughts/slot-1", never);
  EXPECT_TRUE(read.serverEnded);
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(read.contentType, "text/event-stream");
  EXPECT_TRUE(read.body == sent) << "relayed " << read.body.size() << " bytes of " << sent.size();
  EXPECT_EQ(stop(), 0);
}

// With an event token configured, the page still loads (it asks the operator for the token), but a thought
// stream opens only for a viewer who sends it.
TEST_F(DispatcherDashboard, ThoughtStreamsDemandTheEventToken) {
  FakeThoughtStream thoughts(addSlot("slot-1").server());
  start({"--dashboard"}, {{"KORVA_EVENT_TOKEN", "s3cret"}});
  thoughts.send(": connected\n\n");
  thoughts.end();
  EXPECT_EQ(httpCall("GET", url() + "/ui").status, 200);
  for (const char* query : {"", "?token=wrong"}) {
    auto refused = httpCall("GET", url() + "/ui/thoughts/slot-1" + query);
    EXPECT_EQ(refused.status, 401) << query;
  }
  EXPECT_FALSE(thoughts.waitForOpened(1, std::chrono::milliseconds(200)));
  StreamRead read = readStream(url() + "/ui/thoughts/slot-1?token=s3cret", never);
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(read.body, ": connected\n\n");
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ((*process)->err().find("s3cret"), std::string::npos) << (*process)->err();
}

TEST_F(DispatcherDashboard, EndsTheRelayWhenEitherSideLeaves) {
  FakeThoughtStream thoughts(addSlot("slot-1").server());
  start({"--dashboard"});
  thoughts.send(": connected\n\n");
  StreamRead first = readStream(url() + "/ui/thoughts/slot-1", [](const std::string& body) {
    return body.find(": connected") != std::string::npos;
  });
  EXPECT_FALSE(first.serverEnded);
  EXPECT_EQ(first.body, ": connected\n\n");
  // The relay lets go of the slot's stream once its viewer has gone, without anything new to send.
  EXPECT_TRUE(thoughts.waitForEnded(1));

  // Lines written later reach the next viewer after the whole transcript so far.
  thoughts.send("data: {\"kind\":\"result\",\"result\":\"done\",\"subtype\":\"success\"}\n\n");
  StreamRead second = readStream(url() + "/ui/thoughts/slot-1", [](const std::string& body) {
    return body.find("done") != std::string::npos;
  });
  EXPECT_EQ(second.body,
            ": connected\n\ndata: {\"kind\":\"result\",\"result\":\"done\",\"subtype\":\"success\"}\n\n");
  EXPECT_TRUE(thoughts.waitForEnded(2));

  // A dispatcher that stops ends the streams it relays, and still stops promptly.
  std::atomic<bool> following = false;
  std::jthread viewer([&] {
    readStream(url() + "/ui/thoughts/slot-1", [&](const std::string& body) {
      following = body.find("done") != std::string::npos;
      return false;
    });
  });
  ASSERT_TRUE(waitUntil([&] { return following.load(); }));
  EXPECT_EQ(stop(), 0);
  viewer.join();  // the viewer's answer ended with the dispatcher
  EXPECT_TRUE(thoughts.waitForEnded(3));
}

TEST_F(DispatcherDashboard, BoundsItsViewersAndReportsSlotsItCannotReach) {
  FakeThoughtStream thoughts(addSlot("slot-1").server());
  FakeSlot& gone = addSlot("slot-2");
  start({"--dashboard"});
  gone.stop();
  thoughts.send(": connected\n\n");

  constexpr int kViewerLimit = 16;
  std::vector<std::jthread> viewers;
  for (int i = 0; i < kViewerLimit; ++i)
    viewers.emplace_back(
        [&](std::stop_token stop) { readStream(url() + "/ui/thoughts/slot-1", never, stop); });
  ASSERT_TRUE(thoughts.waitForOpened(kViewerLimit));

  auto refused = httpCall("GET", url() + "/ui/thoughts/slot-1");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "too many viewers\n");
  // The page and the rest of the interface still answer.
  EXPECT_EQ(httpCall("GET", url() + "/ui").status, 200);
  EXPECT_EQ(httpCall("GET", url() + "/healthz").status, 200);

  viewers.pop_back();  // one viewer leaves: its place is free again
  ASSERT_TRUE(thoughts.waitForEnded(1));
  StreamRead admitted = readStream(url() + "/ui/thoughts/slot-1", [](const std::string& body) {
    return body.find(": connected") != std::string::npos;
  });
  EXPECT_EQ(admitted.status, 200);
  for (auto& viewer : viewers) viewer.request_stop();
  viewers.clear();
  ASSERT_TRUE(thoughts.waitForEnded(kViewerLimit + 1));

  auto unreachable = httpCall("GET", url() + "/ui/thoughts/slot-2");
  EXPECT_EQ(unreachable.status, 502);
  EXPECT_TRUE(unreachable.body.starts_with("slot slot-2 unreachable: Get \"" + gone.url() + "/thoughts\": "))
      << unreachable.body;
  EXPECT_EQ(stop(), 0);
}

// A busy slot's issue title is looked up in Forgejo (with the dispatcher's token) once, and only for busy
// slots; a Forgejo that cannot tell leaves the title out.
TEST_F(DispatcherDashboard, TitlesOfBusySlotsComeFromForgejoOnce) {
  addSlot("slot-1");
  addSlot("slot-2");
  addSlot("slot-3");
  forgejo.on("GET", "/api/v1/repos/opsowner/korva/issues/7",
             jsonResponse(200, R"({"number":7,"title":"Crash \u202e on start","state":"open"})"));
  forgejo.on("GET", "/api/v1/repos/opsowner/korva/issues/8", jsonResponse(500, "{}"));
  start({"--dashboard"});
  EXPECT_EQ(httpCall("GET", url() + "/ui/titles").body, "{}\n");
  for (int issue : {7, 8})
    ASSERT_EQ(httpCall("POST", url() + "/wakeup",
                       fmt::format(R"({{"event":"issue_comment","repo":"opsowner/korva","issue":{},)"
                                   R"("user":"alice","comment":"/claude go"}})",
                                   issue))
                  .status,
              200);
  for (int i = 0; i < 2; ++i) {
    auto titles = httpCall("GET", url() + "/ui/titles");
    EXPECT_EQ(titles.status, 200);
    EXPECT_EQ(titles.body, "{\"slot-1\":\"Crash \u202e on start\"}\n");
  }
  auto lookups = forgejo.requestsTo("GET", "/api/v1/repos/opsowner/korva/issues/7");
  ASSERT_EQ(lookups.size(), 1u);
  EXPECT_EQ(lookups[0].headers.get("Authorization"), "token dispatcher-token");
  EXPECT_EQ(forgejo.requestsTo("GET", "/api/v1/repos/opsowner/korva/issues/8").size(), 1u);
  EXPECT_EQ(httpCall("POST", url() + "/ui/titles").status, 405);
  EXPECT_EQ(stop(), 0);
}

}  // namespace
}  // namespace korva::testing
