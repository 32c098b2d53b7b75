// The dashboard in a real browser: headless Chromium loads /ui from a dispatcher with one busy slot whose
// transcript is being written, one free slot and two queued requests, and the rendered page is read back.
// Writes dashboard.png (1280×800) into the build directory for a person to look at.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>

#include "base/fs.h"
#include "base/time.h"
#include "e2e/dashboard_fixture.h"
#include "support/fake_thought_stream.h"
#include "support/headless_browser.h"

namespace korva::testing {
namespace {

std::string data(const std::string& displayEvent) { return "data: " + displayEvent + "\n\n"; }

// The value of the query parameter "token", "" when absent.
std::string tokenOf(const QueryValues& query) {
  for (const auto& [key, value] : query)
    if (key == "token") return value;
  return "";
}

// The page as the operator sees it, read from the DOM as text.
constexpr const char* kPageSummary = R"(JSON.stringify({
  slots: [...document.querySelectorAll("#slots tr")].map((row) => [...row.cells].map((cell) => cell.textContent)),
  links: [...document.querySelectorAll("#slots a, #queue a")].map((a) => a.href),
  queue: [...document.querySelectorAll("#queue li")].map((item) => item.textContent),
  watching: document.getElementById("thought-slot").textContent,
  thoughts: [...document.querySelectorAll("#thoughts .thought")].map((line) => line.textContent),
  injected: document.body.dataset.injected || "",
  foreignNodes: document.querySelectorAll("#thoughts script, #thoughts img, #queue b").length
}))";

class DashboardBrowser : public DashboardDispatcher {};

TEST_F(DashboardBrowser, ShowsSlotsQueueAndLiveThoughts) {
  HeadlessBrowser browser;
  if (!browser.started())
    GTEST_SKIP() << "Chromium cannot start here, the dashboard is not checked in a browser: "
                 << browser.startError();

  FakeThoughtStream thoughts(addSlot("slot-1").server());
  // The free slot refuses work, so the queue restored at start-up stays as it is.
  addSlot("slot-2").server().on("POST", "/wakeup", FakeResponse{.status = 503});
  const std::string assignedAt =
      formatRFC3339Nano(inUtc(std::chrono::system_clock::now() - std::chrono::minutes(65)));
  ASSERT_TRUE(fs::atomicReplace(stateFile,
                                R"({
  "slots": {
    "slot-1": {"status": "busy", "assigned_issue": 42, "assigned_repo": "opsowner/korva", "assigned_at": ")" +
                                    assignedAt + R"("},
    "slot-2": {"status": "free", "assigned_at": "0001-01-01T00:00:00Z", "opened_pr": 40}
  },
  "queue": [
    {"evt": {"event": "issue_comment", "repo": "opsowner/korva", "issue": 43, "title": "Flaky <b>test</b>",
             "user": "alice", "comment": "/claude fix the flaky test"}, "intent": "fix the flaky test"},
    {"evt": {"event": "issue_comment", "repo": "opsowner/web", "issue": 7, "title": "Docs",
             "user": "bob", "comment": "/claude write the docs"}, "intent": "write the docs"}
  ]
})",
                                0644));
  thoughts.send(": connected\n\n");
  thoughts.send(data(R"({"kind":"init","session_id":"sess-1"})"));
  thoughts.send(data(R"({"content":[{"text":"Looking at issue 42.","type":"text"}],"kind":"assistant"})"));
  thoughts.send(data(
      R"({"content":[{"id":"t1","input":{"command":"korva issue view 42"},"name":"Bash","type":"tool_use"}],"kind":"assistant"})"));
  thoughts.send(data(
      R"({"content":"<script>document.body.dataset.injected='script'</script><img src=x onerror=\"document.body.dataset.injected='img'\">","is_error":false,"kind":"tool_result","tool_use_id":"t1"})"));
  start({"--dashboard"});

  ASSERT_TRUE(browser.open(url() + "/ui", 1280, 800));
  // The busy slot is picked by itself and its transcript so far arrives.
  ASSERT_TRUE(browser.waitFor(R"(document.querySelectorAll("#thoughts .thought").length >= 4)"))
      << browser.evaluate(kPageSummary).value_or("no page");
  ASSERT_TRUE(browser.waitFor(R"(document.querySelectorAll("#queue li").length == 2)"));

  // A line written after the page loaded shows up without a reload.
  thoughts.send(
      data(R"({"content":[{"text":"Running the tests again.","type":"text"}],"kind":"assistant"})"));
  ASSERT_TRUE(browser.waitFor(
      R"(document.getElementById("thoughts").textContent.includes("Running the tests again."))"))
      << browser.evaluate(kPageSummary).value_or("no page");

  auto summary = browser.evaluate(kPageSummary);
  ASSERT_TRUE(summary && summary->is_string());
  auto page = nlohmann::json::parse(summary->get<std::string>());
  ASSERT_EQ(page["slots"].size(), 2u) << page.dump(2);
  const auto& busy = page["slots"][0];
  EXPECT_EQ(busy[0], "slot-1");
  EXPECT_EQ(busy[1], "busy");
  EXPECT_EQ(busy[2], "opsowner/korva#42");
  const std::string busyFor = busy[3];
  EXPECT_TRUE(busyFor == "1h 05m" || busyFor == "1h 04m" || busyFor == "1h 06m") << busyFor;
  EXPECT_EQ(busy[4], "—");
  EXPECT_EQ(page["slots"][1], nlohmann::json({"slot-2", "free", "—", "—", "#40"}));
  EXPECT_EQ(page["links"],
            nlohmann::json(
                {forgejo.url() + "/opsowner/korva/issues/42", forgejo.url() + "/opsowner/korva/pulls/40",
                 forgejo.url() + "/opsowner/korva/issues/43", forgejo.url() + "/opsowner/web/issues/7"}));
  EXPECT_EQ(page["queue"],
            nlohmann::json({"1fix the flaky testopsowner/korva#43 · Flaky <b>test</b> · from alice",
                            "2write the docsopsowner/web#7 · Docs · from bob"}));
  EXPECT_EQ(page["watching"], "slot-1");
  EXPECT_EQ(page["thoughts"],
            nlohmann::json({"sessionstarted sess-1", "assistantLooking at issue 42.",
                            "tool callBash {\"command\":\"korva issue view 42\"}",
                            "tool result<script>document.body.dataset.injected='script'</script><img src=x "
                            "onerror=\"document.body.dataset.injected='img'\">",
                            "assistantRunning the tests again."}));
  // Transcript and issue text stayed text: nothing of it ran or became an element.
  EXPECT_EQ(page["injected"], "");
  EXPECT_EQ(page["foreignNodes"], 0);

  auto png = browser.screenshot();
  ASSERT_TRUE(png && png->starts_with("\x89PNG"));
  std::ofstream(toolPath("dashboard.png"), std::ios::binary) << *png;
  EXPECT_EQ(stop(), 0);
}

// Where the dispatcher asks for its event token, the page asks the operator once and sends the token as the
// query parameter "token" with every request after that, thought stream included. The page comes from the
// binary; a fake serves it and stands for a dispatcher that checks the token.
TEST_F(DashboardBrowser, AsksForTheEventTokenWhenTheDispatcherWantsOne) {
  HeadlessBrowser browser;
  if (!browser.started())
    GTEST_SKIP() << "Chromium cannot start here, the dashboard is not checked in a browser: "
                 << browser.startError();
  addSlot("slot-1");
  start({"--dashboard"});
  const std::string page = httpCall("GET", url() + "/ui").body;
  ASSERT_EQ(stop(), 0);

  FakeHttpServer guarded;
  guarded.setHandler([&](const ServerRequest& request, ServerResponse& response) {
    if (request.path == "/ui") {
      response.headers.set("Content-Type", "text/html; charset=utf-8");
      response.body = page;
    } else if (tokenOf(request.query) != "s3cret") {
      textError(response, 401, "unauthorized");
    } else if (request.path == "/slots") {
      response.headers.set("Content-Type", "application/json");
      response.body = R"({"queue_length":0,"slots":{"slot-1":{"Config":{"Name":"slot-1","URL":"http://x",)"
                      R"("MatrixRoomID":""},"status":"busy","assigned_issue":3,"assigned_repo":"o/r",)"
                      R"("assigned_at":"2026-01-01T00:00:00Z"}}})";
    } else if (request.path == "/queue") {
      response.headers.set("Content-Type", "application/json");
      response.body = "[]";
    } else if (request.path == "/ui/thoughts/slot-1") {
      response.headers.set("Content-Type", "text/event-stream");
      response.body =
          ": connected\n\n" + data(R"({"kind":"result","result":"all green","subtype":"success"})");
    } else {
      textError(response, 404, "404 page not found");
    }
  });

  ASSERT_TRUE(browser.open(guarded.url() + "/ui", 1280, 800));
  ASSERT_TRUE(browser.waitFor(R"(document.getElementById("token-form").classList.contains("shown"))"));
  browser.evaluate(R"(document.getElementById("token-input").value = "s3cret",
                      document.getElementById("token-form").requestSubmit())");
  ASSERT_TRUE(browser.waitFor(R"(document.getElementById("thoughts").textContent.includes("all green"))"))
      << browser.evaluate(kPageSummary).value_or("no page");
  EXPECT_FALSE(browser.evaluate(R"(document.getElementById("token-form").classList.contains("shown"))")
                   .value_or(true)
                   .get<bool>());
  // The data the page polls was first asked for without the token; the stream is opened only once the
  // page has the token, and every request since carries it.
  for (const char* path : {"/slots", "/queue"}) {
    auto requests = guarded.requestsTo("GET", path);
    ASSERT_GE(requests.size(), 2u) << path;
    EXPECT_EQ(tokenOf(requests.front().query), "") << path;
    EXPECT_EQ(tokenOf(requests.back().query), "s3cret") << path;
  }
  auto streams = guarded.requestsTo("GET", "/ui/thoughts/slot-1");
  ASSERT_FALSE(streams.empty());
  for (const auto& request : streams) EXPECT_EQ(tokenOf(request.query), "s3cret");

  // A token in the page's own address is used at once (a new page starts with an empty session) and
  // leaves the address bar.
  ASSERT_TRUE(browser.open(guarded.url() + "/ui?token=s3cret", 1280, 800));
  ASSERT_TRUE(browser.waitFor(R"(document.getElementById("thoughts").textContent.includes("all green"))"));
  EXPECT_EQ(browser.evaluate("location.search").value_or(nullptr), "");
  EXPECT_EQ(browser.evaluate(R"(document.getElementById("token-form").className)").value_or(nullptr),
            "token");
}

// Outside text cannot turn the page's own words around, the page fits a narrow window, and an outage
// shows: the last data stays, greyed, under a banner that says since when. A fake serves the page.
TEST_F(DashboardBrowser, IsolatesOutsideTextFitsNarrowWindowsAndShowsAnOutage) {
  HeadlessBrowser browser;
  if (!browser.started())
    GTEST_SKIP() << "Chromium cannot start here, the dashboard is not checked in a browser: "
                 << browser.startError();
  addSlot("slot-1");
  start({"--dashboard"});
  const std::string page = httpCall("GET", url() + "/ui").body;
  ASSERT_EQ(stop(), 0);

  std::atomic<bool> down = false, queueEmpty = false;
  FakeHttpServer dispatcher;
  dispatcher.setHandler([&](const ServerRequest& request, ServerResponse& response) {
    if (request.path == "/ui") {
      response.headers.set("Content-Type", "text/html; charset=utf-8");
      response.body = page;
    } else if (down) {
      textError(response, 502, "bad gateway");
    } else if (request.path == "/slots") {
      response.headers.set("Content-Type", "application/json");
      response.body = R"({"queue_length":1,"slots":{"slot-1":{"Config":{"Name":"slot-1","URL":"http://x",)"
                      R"("MatrixRoomID":""},"status":"busy","assigned_issue":3,"assigned_repo":"o/r",)"
                      R"("assigned_at":"2026-01-01T00:00:00Z","opened_pr":12}}})";
    } else if (request.path == "/queue") {
      response.headers.set("Content-Type", "application/json");
      response.body = queueEmpty ? "[]"
                                 : R"([{"evt":{"event":"issue_comment","repo":"o/r","issue":4,)"
                                   R"("title":"\u202eevil","user":"alice"},"intent":"do it"}])";
    } else if (request.path == "/ui/thoughts/slot-1") {
      response.headers.set("Content-Type", "text/event-stream");
      response.body = ": connected\n\n" + data(R"({"kind":"result","result":"all green","subtype":"success"})");
    } else {
      textError(response, 404, "404 page not found");
    }
  });

  ASSERT_TRUE(browser.open(dispatcher.url() + "/ui", 900, 700));
  ASSERT_TRUE(browser.waitFor(R"(document.getElementById("thoughts").textContent.includes("all green"))"));
  ASSERT_TRUE(browser.waitFor(R"(document.querySelectorAll("#queue bdi").length == 3)"))
      << browser.evaluate(kPageSummary).value_or("no page");
  // The override stays inside the title's own isolated element; "from" is outside every one.
  EXPECT_EQ(browser.evaluate(R"([...document.querySelectorAll("#queue bdi")].map((b) => b.textContent))")
                .value_or(nullptr),
            nlohmann::json({"o/r#4", "\u202e" "evil", "alice"}));
  // Every column is within the window, the pull request's included.
  EXPECT_EQ(browser.evaluate(R"(document.querySelector("#slots td:last-child").getBoundingClientRect().right
                                <= window.innerWidth)")
                .value_or(nullptr),
            true);

  queueEmpty = true;
  ASSERT_TRUE(browser.waitFor(R"(document.getElementById("queue").textContent == "No work waiting")"));
  // One line, not one word per line.
  EXPECT_EQ(browser.evaluate(R"(document.querySelector("#queue .empty").getBoundingClientRect().height < 40)")
                .value_or(nullptr),
            true);

  down = true;
  ASSERT_TRUE(browser.waitFor(R"(document.getElementById("outage").classList.contains("shown"))"));
  EXPECT_TRUE(browser.evaluate(R"(document.getElementById("outage").textContent)")
                  .value_or("")
                  .get<std::string>()
                  .starts_with("The dispatcher cannot be reached since "));
  EXPECT_EQ(browser.evaluate(R"(document.getElementById("slots").classList.contains("stale"))").value_or(nullptr),
            true);
  // The stream is retried and refused: the last thoughts stay, greyed.
  ASSERT_TRUE(browser.waitFor(R"(document.getElementById("thoughts").classList.contains("stale"))"));
  EXPECT_TRUE(browser.waitFor(R"(document.getElementById("stream-state").textContent.includes("bad gateway"))"));
  EXPECT_EQ(browser.evaluate(R"(document.getElementById("thoughts").textContent)").value_or(nullptr),
            "result[success] all green");

  down = false;
  EXPECT_TRUE(browser.waitFor(R"(!document.getElementById("outage").classList.contains("shown"))"));
}

}  // namespace
}  // namespace korva::testing
