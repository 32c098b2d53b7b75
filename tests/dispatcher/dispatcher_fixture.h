// A Dispatcher in-process against fake slot listeners and a fake Forgejo comments endpoint, with its log
// lines captured.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/environment.h"
#include "base/json.h"
#include "base/log.h"
#include "dispatcher/dispatcher.h"
#include "support/fake_http_server.h"
#include "support/temp_dir.h"

namespace korva::dispatcher {

// A test fills in slots and `botToken` before start(), which passes them to the Dispatcher as they
// stand at that moment. The HTTP traffic is real, over loopback to fake servers that record their
// requests.
class DispatcherTest : public ::testing::Test {
 protected:
  static constexpr const char* kRepo = "opsowner/korva";
  static constexpr const char* kSelfURL = "http://10.0.0.9:18081";

  DispatcherTest() {
    // The sink writes into this fixture, so the sink it replaces is kept and put back in the
    // destructor.
    previousSink_ = setLogSink([this](std::string_view line) {
      std::lock_guard lock(logMu_);
      logLines_.emplace_back(line);
    });
    forgejo.setHandler([](const ServerRequest&, ServerResponse& response) {
      response.status = 201;
      response.body = "{}";
    });
  }
  ~DispatcherTest() override {
    // Destroyed while the capturing sink is still set, so lines logged during its teardown are
    // kept. The sink must then be replaced before the members it writes to are gone.
    dispatcher.reset();
    setLogSink(previousSink_);
  }

  // A listener that answers /healthz with `identity` (its name when not given) and accepts /wakeup.
  testing::FakeHttpServer& addSlot(const std::string& name, std::string identity = "\x01") {
    auto& server = slotServers[name];
    server = std::make_unique<testing::FakeHttpServer>();
    // The "\x01" default means "not given", which leaves the empty string free as a case of its
    // own: a listener whose /healthz answers 200 with an empty body.
    if (identity == "\x01") identity = name;
    server->on("GET", "/healthz",
               testing::jsonResponse(
                   200, identity.empty() ? "" : R"({"slot":")" + identity + R"(","status":"ok"})"));
    server->on("POST", "/wakeup", testing::FakeResponse{.status = 200});
    configs.push_back(SlotConfig{.Name = name, .URL = server->url()});
    return *server;
  }
  // A configured slot whose listener is not running.
  void addDownSlot(const std::string& name) {
    // Nothing normally listens on loopback port 1, so calls to it fail. The slot gets no entry in
    // `slotServers`, so wakeups() and healthChecks() throw for it.
    configs.push_back(SlotConfig{.Name = name, .URL = "http://127.0.0.1:1"});
  }
  SlotConfig& config(const std::string& name) {
    // The slot must have been added already. The reference holds only until `configs` grows again.
    return *std::find_if(configs.begin(), configs.end(), [&](auto& c) { return c.Name == name; });
  }

  void start(std::string stateFile = "") {
    // "default" gives the same path in `stateDir` each time, so a second start can load what the
    // first one saved.
    if (stateFile == "default") stateFile = stateDir.file("state.json");
    // On a repeated start the new Dispatcher is built before the old one is destroyed. A test that
    // needs the old one gone first resets `dispatcher` itself.
    dispatcher = std::make_unique<Dispatcher>(env, clock, kRepo, kSelfURL, "http://relay", botToken, configs,
                                              commenter(), stateFile);
  }
  void start(std::unique_ptr<StateStore> store) {
    dispatcher = std::make_unique<Dispatcher>(env, clock, kRepo, kSelfURL, "http://relay", botToken, configs,
                                              commenter(), std::move(store));
  }
  std::shared_ptr<HTTPCommenter> commenter() {
    return std::make_shared<HTTPCommenter>(
        forgejo.url(), "dispatcher-token",
        std::make_shared<const HttpClient>(env, HttpClientOptions{.timeout = std::chrono::seconds(10)}));
  }

  std::vector<testing::RecordedRequest> wakeups(const std::string& slot) {
    return slotServers.at(slot)->requestsTo("POST", "/wakeup");
  }
  std::vector<testing::RecordedRequest> healthChecks(const std::string& slot) {
    return slotServers.at(slot)->requestsTo("GET", "/healthz");
  }
  // The comments posted, as (path, Authorization, body text).
  struct Comment {
    std::string path;
    std::string authorization;
    std::string body;
  };
  // Takes every request Forgejo got, whatever its path. A body that is not JSON is returned raw,
  // so it shows up in a failed comparison.
  std::vector<Comment> comments() {
    std::vector<Comment> out;
    for (const auto& request : forgejo.requests()) {
      auto parsed = json::parse(request.body);
      out.push_back({request.path, request.headers.get("Authorization"),
                     parsed ? parsed->value("body", "") : request.body});
    }
    return out;
  }
  std::vector<std::string> logs() {
    // Returns a copy, so logged() can search it while other threads go on logging.
    std::lock_guard lock(logMu_);
    return logLines_;
  }
  // Looks for `text` within single lines logged so far; it does not wait for later ones.
  bool logged(std::string_view text) {
    for (const auto& line : logs())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
  slotState state(const std::string& slot) { return dispatcher->slotsSnapshot().at(slot); }

  static wakeupEvent comment(std::int64_t issue, std::string text, std::string user = "alice") {
    return wakeupEvent{.Event = "issue_comment",
                       .Repo = kRepo,
                       .Issue = issue,
                       .Title = "Issue " + std::to_string(issue),
                       .User = std::move(user),
                       .Comment = std::move(text)};
  }

  MapEnvironment env;
  // Time comes from here rather than from the system, so stored assignment times can be compared
  // with clock.now().
  FakeClock clock{std::chrono::sys_days{std::chrono::year{2026} / 12 / 15} + std::chrono::hours(3)};
  testing::TempDir stateDir;
  testing::FakeHttpServer forgejo;
  std::map<std::string, std::unique_ptr<testing::FakeHttpServer>> slotServers;
  std::vector<SlotConfig> configs;
  std::string botToken;
  // Null until start(), so helpers that use it, such as state(), must come after.
  std::unique_ptr<Dispatcher> dispatcher;

 private:
  LogSink previousSink_;
  std::mutex logMu_;
  std::vector<std::string> logLines_;
};

}  // namespace korva::dispatcher
