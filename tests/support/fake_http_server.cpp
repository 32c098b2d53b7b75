/*
 * Runs a real HTTP server on a free local port and answers from test-supplied data. A request
 * reaches serve, which records it, wakes waiting tests and looks for a script; without one it
 * calls the handler, or answers 404. Tests may change scripts and the handler or read the
 * recordings while requests run, because mu_ guards them all.
 */
#include "support/fake_http_server.h"

#include <gtest/gtest.h>

#include "net/http_client.h"
#include "support/test_ca.h"

namespace korva::testing {
namespace {

HttpServerTls testTls() {
  const TestCa& ca = TestCa::get();
  return {ca.certificateFile(), ca.privateKeyFile()};
}

}  // namespace

FakeResponse jsonResponse(int status, std::string body) {
  return {status, std::move(body), HttpHeaders{{"Content-Type", "application/json"}}};
}

FakeHttpServer::FakeHttpServer(Scheme scheme)
    : scheme_(scheme), server_(scheme == Scheme::https ? HttpServer(testTls()) : HttpServer()) {
  // Registered before start, so that the first request already finds it.
  server_.handleOther(
      [this](const ServerRequest& request, ServerResponse& response) { serve(request, response); });
  // Port 0 lets the system pick a free port, so several fakes can run side by side.
  auto bound = server_.bind("127.0.0.1", 0);
  if (!bound) {
    // A failed bind marks the running test as failed but does not throw; the object then exists
    // with port 0 and never starts serving.
    ADD_FAILURE() << "fake server: " << bound.error().message();
    return;
  }
  port_ = *bound;
  server_.start();
}

FakeHttpServer::~FakeHttpServer() { stop(); }

void FakeHttpServer::stop(std::chrono::milliseconds limit) {
  // Connections this process keeps open for reuse would hold the server's shutdown until they time out.
  HttpClient::closeIdleConnections();
  (void)server_.stop(limit);
}

std::string FakeHttpServer::url() const {
  return (scheme_ == Scheme::https ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
}

void FakeHttpServer::on(std::string method, std::string path, std::vector<FakeResponse> responses) {
  std::lock_guard lock(mu_);
  // The new script starts at its first response, even when the one it replaces was partly used.
  scripts_[{std::move(method), std::move(path)}] = Script{std::move(responses), 0};
}

void FakeHttpServer::setHandler(ServerHandler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

void FakeHttpServer::serve(const ServerRequest& request, ServerResponse& response) {
  // Copied under the lock and called after its release. A handler may therefore call requests() or
  // setHandler() on this server, which would deadlock if mu_ were still held.
  ServerHandler handler;
  {
    std::lock_guard lock(mu_);
    // Recorded before the answer is made, so a test woken by waitForRequests may run before the
    // client has its response.
    requests_.push_back({request.method, request.path, request.rawQuery, request.query, request.headers,
                         request.body, request.rawPath});
    arrived_.notify_all();
    auto script = scripts_.find({request.method, request.path});
    // A script for the exact method goes before one for any method.
    if (script == scripts_.end()) script = scripts_.find({"", request.path});
    if (script != scripts_.end() && !script->second.responses.empty()) {
      Script& s = script->second;
      // With two responses, successive requests use indexes 0, 1, 1 and so on: next stops at 2 and
      // min brings it back to the last. The emptiness check above keeps size() - 1 from wrapping.
      const FakeResponse& answer = s.responses[std::min(s.next, s.responses.size() - 1)];
      if (s.next < s.responses.size()) ++s.next;
      response.status = answer.status;
      response.headers = answer.headers;
      response.body = answer.body;
      return;
    }
    handler = handler_;
  }
  if (handler) {
    handler(request, response);
  } else {
    textError(response, 404, "404 page not found");
  }
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<RecordedRequest> FakeHttpServer::requestsTo(const std::string& method,
                                                        const std::string& path) const {
  std::vector<RecordedRequest> matching;
  // Filters the copy that requests() returns and takes no lock here, as mu_ cannot be locked twice
  // by one thread.
  for (auto& request : requests())
    if ((method.empty() || request.method == method) && request.path == path) matching.push_back(request);
  return matching;
}

bool FakeHttpServer::waitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // Counts all requests since construction, not since this call; after two earlier ones, waiting
  // for one more means n = 3.
  return arrived_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

}  // namespace korva::testing
