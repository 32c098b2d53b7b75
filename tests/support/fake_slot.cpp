/*
 * Scripts two fixed answers on a fake HTTP server and reads the wakeup messages back from that
 * server's request record. A separate helper sends single requests with a real client.
 */
#include "support/fake_slot.h"

#include "base/environment.h"
#include "net/http_client.h"

namespace korva::testing {

FakeSlot::FakeSlot(std::string identity) : name_(std::move(identity)) {
  // The identity is pasted into the JSON unescaped, so it must not contain quotes or backslashes.
  server_.on("GET", "/healthz",
             jsonResponse(200, name_.empty() ? "" : R"({"slot":")" + name_ + R"(","status":"ok"})"));
  server_.on("POST", "/wakeup", FakeResponse{.status = 200});
}

std::vector<std::string> FakeSlot::messages() const {
  std::vector<std::string> bodies;
  for (const auto& request : server_.requestsTo("POST", "/wakeup")) bodies.push_back(request.body);
  return bodies;
}

HttpAnswer httpCall(const std::string& method, const std::string& url, const std::string& body) {
  static const MapEnvironment env;
  HttpRequest request{.method = method, .url = url};
  // A POST carries a body and content type even when the body is empty.
  if (!body.empty() || method == "POST") {
    request.body = body;
    request.headers.set("Content-Type", "application/json");
  }
  auto response = HttpClient(env, HttpClientOptions{.timeout = std::chrono::seconds(20)}).send(request);
  // The default answer keeps status -1, which no real reply has.
  if (!response) return {};
  return {response->status, response->body, response->headers.get("Content-Type")};
}

}  // namespace korva::testing
