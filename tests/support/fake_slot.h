// A stand-in for a slot's wakeup listener as the dispatcher sees it: /healthz answers the slot's identity,
// /wakeup accepts and records every message. Plus small helpers for talking to a running dispatcher.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/fake_http_server.h"
#include "support/free_port.h"

namespace korva::testing {

class FakeSlot {
 public:
  // Answers /healthz with {"slot":identity,"status":"ok"}, or an empty body when identity is empty.
  explicit FakeSlot(std::string identity);

  std::string url() const { return server_.url(); }
  const std::string& name() const { return name_; }
  FakeHttpServer& server() { return server_; }
  // The bodies POSTed to /wakeup, in arrival order.
  std::vector<std::string> messages() const;
  // Stop answering (connections are then refused).
  void stop() { server_.stop(std::chrono::milliseconds(500)); }

 private:
  std::string name_;
  FakeHttpServer server_;
};

// One request to a local server; status and body, or status -1 when it could not be sent.
struct HttpAnswer {
  int status = -1;
  std::string body;
  std::string contentType;
};
HttpAnswer httpCall(const std::string& method, const std::string& url, const std::string& body = "");

}  // namespace korva::testing
