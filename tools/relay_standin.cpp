// relay_standin: a small local stand-in for the deployment's webhook relay, for tests and the demo.
//
//   relay_standin [--host 127.0.0.1] [--port 18080]
//
// POST   /register       {"repo","issue","branch","url"}  adds a registration (an identical one is kept once)
// DELETE /register       the same body                    removes the identical registration (404 if none)
// GET    /registrations                                   lists the registrations as a JSON array
// POST   /event          an event record                  forwards the body unchanged to every registration
//                                                         of the event's "repo" that is a wildcard (no issue,
//                                                         no branch), names the event's issue, or names the
//                                                         event's branch; answers {"delivered":N,"failed":M}
//
// Prints "relay_standin: listening on <host>:<port>" on standard error once it serves (--port 0 picks a free
// port) and exits 0 on SIGINT or SIGTERM.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "base/environment.h"
#include "base/json.h"
#include "core/relay.h"
#include "net/http_client.h"
#include "net/http_server.h"

namespace {

using namespace korva;

using registration = agentRegistration;

// What an event needs for matching.
struct eventKey {
  std::string Repo;
  std::int64_t Issue = 0;
  std::string Branch;
};

void readJson(json::Reader& reader, eventKey& out) {
  reader.field("repo", out.Repo).field("issue", out.Issue).field("branch", out.Branch);
}

bool matches(const registration& r, const eventKey& event) {
  if (r.Repo != event.Repo) return false;
  if (r.Issue == 0 && r.Branch.empty()) return true;
  return (r.Issue != 0 && r.Issue == event.Issue) || (!r.Branch.empty() && r.Branch == event.Branch);
}

class Relay {
 public:
  explicit Relay(const Environment& env)
      : client_(env, HttpClientOptions{.timeout = std::chrono::seconds(10)}) {}

  void handleRegister(const ServerRequest& request, ServerResponse& response) {
    registration r;
    if (request.method != "POST" && request.method != "DELETE")
      return textError(response, 405, "method not allowed");
    if (!json::decode(request.body, r) || r.Repo.empty() || r.URL.empty())
      return textError(response, 400, "repo and url are required");
    std::lock_guard lock(mu_);
    auto it = std::find(registrations_.begin(), registrations_.end(), r);
    if (request.method == "POST") {
      if (it == registrations_.end()) registrations_.push_back(r);
      response.status = 201;
      return;
    }
    if (it == registrations_.end()) return textError(response, 404, "no such registration");
    registrations_.erase(it);
    response.status = 204;
  }

  void handleList(const ServerRequest& request, ServerResponse& response) {
    if (request.method != "GET") return textError(response, 405, "method not allowed");
    std::lock_guard lock(mu_);
    response.headers.set("Content-Type", "application/json");
    response.body = json::encodeLine(json::toValue(registrations_));
  }

  void handleEvent(const ServerRequest& request, ServerResponse& response) {
    if (request.method != "POST") return textError(response, 405, "method not allowed");
    eventKey event;
    if (!json::decode(request.body, event)) return textError(response, 400, "invalid JSON");
    std::vector<registration> targets;
    {
      std::lock_guard lock(mu_);
      for (const auto& r : registrations_)
        if (matches(r, event)) targets.push_back(r);
    }
    int delivered = 0;
    int failed = 0;
    for (const auto& target : targets) {
      HttpRequest forward{.method = "POST", .url = target.URL, .body = request.body};
      forward.headers.set("Content-Type", "application/json");
      auto answer = client_.send(forward);
      if (answer && answer->status < 300) {
        ++delivered;
      } else {
        ++failed;
        std::fprintf(
            stderr, "relay_standin: delivery to %s failed: %s\n", target.URL.c_str(),
            answer ? ("HTTP " + std::to_string(answer->status)).c_str() : answer.error().message().c_str());
      }
    }
    response.headers.set("Content-Type", "application/json");
    response.body = json::encodeLine(nlohmann::json{{"delivered", delivered}, {"failed", failed}});
  }

 private:
  HttpClient client_;
  std::mutex mu_;
  std::vector<registration> registrations_;  // guarded by mu_
};

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  int port = 18080;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--port" || arg == "--host") && i + 1 < argc) {
      if (arg == "--port")
        port = std::atoi(argv[++i]);
      else
        host = argv[++i];
    } else {
      std::fprintf(stderr, "usage: relay_standin [--host HOST] [--port PORT]\n");
      return 2;
    }
  }

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  SystemEnvironment env;
  Relay relay(env);
  HttpServer server;
  server.handle("/register", [&](const ServerRequest& q, ServerResponse& r) { relay.handleRegister(q, r); });
  server.handle("/registrations", [&](const ServerRequest& q, ServerResponse& r) { relay.handleList(q, r); });
  server.handle("/event", [&](const ServerRequest& q, ServerResponse& r) { relay.handleEvent(q, r); });
  auto bound = server.bind(host, port);
  if (!bound) {
    std::fprintf(stderr, "relay_standin: %s\n", bound.error().message().c_str());
    return 1;
  }
  server.start();
  std::fprintf(stderr, "relay_standin: listening on %s:%d\n", host.c_str(), *bound);
  std::fflush(stderr);
  int received = 0;
  sigwait(&signals, &received);
  (void)server.stop(std::chrono::seconds(2));
  return 0;
}
