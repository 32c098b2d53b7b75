// A stand-in for a service korva talks to: serves HTTP or HTTPS on 127.0.0.1, records every request
// and answers from a script or a handler.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "net/http_server.h"

namespace korva::testing {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string rawQuery;
  QueryValues query;
  HttpHeaders headers;
  std::string body;
  std::string rawPath;  // the path as sent, still escaped
};

struct FakeResponse {
  int status = 200;
  std::string body;
  HttpHeaders headers;
};

// A JSON answer with "Content-Type: application/json".
FakeResponse jsonResponse(int status, std::string body);

class FakeHttpServer {
 public:
  enum class Scheme { http, https };

  // Starts serving at once; HTTPS uses TestCa's server certificate.
  explicit FakeHttpServer(Scheme scheme = Scheme::http);
  ~FakeHttpServer();

  // "http://127.0.0.1:<port>" (or https).
  std::string url() const;
  int port() const { return port_; }

  // Answers requests to (method, path) with the responses in turn; the last one repeats.
  // An empty method matches every method. Replaces an earlier script for the same pair.
  void on(std::string method, std::string path, std::vector<FakeResponse> responses);
  void on(std::string method, std::string path, FakeResponse response) {
    on(std::move(method), std::move(path), std::vector<FakeResponse>{std::move(response)});
  }
  // Answers every request without a script (default: 404 "404 page not found").
  void setHandler(ServerHandler handler);

  std::vector<RecordedRequest> requests() const;
  // The recorded requests to (method, path); an empty method matches every method.
  std::vector<RecordedRequest> requestsTo(const std::string& method, const std::string& path) const;
  // True once at least n requests have arrived; false at the deadline.
  bool waitForRequests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // Stops the server: open streams end, open requests get up to the limit to finish.
  void stop(std::chrono::milliseconds limit = std::chrono::seconds(5));

 private:
  void serve(const ServerRequest& request, ServerResponse& response);

  Scheme scheme_;
  int port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable arrived_;
  std::vector<RecordedRequest> requests_;  // guarded by mu_
  struct Script {
    std::vector<FakeResponse> responses;
    size_t next = 0;
  };
  std::map<std::pair<std::string, std::string>, Script> scripts_;  // guarded by mu_
  ServerHandler handler_;                                          // guarded by mu_
  // Last, so it stops before the state its handler uses goes away.
  HttpServer server_;
};

}  // namespace korva::testing
