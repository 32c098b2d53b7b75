// A plain-HTTP service that answers the first request on each connection and, on the next request on the
// same connection, reads it whole and closes the connection without an answer: the peer that makes a
// client choose between sending a request again and reporting the failure.
#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korva::testing {

class DroppingServer {
 public:
  DroppingServer();  // listens on 127.0.0.1, port chosen by the system
  ~DroppingServer();
  DroppingServer(const DroppingServer&) = delete;
  DroppingServer& operator=(const DroppingServer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // "METHOD path" of every request read, answered or not, in arrival order.
  std::vector<std::string> requests() const;
  int connections() const;

 private:
  void serve(std::stop_token stop);
  void serveConnection(int fd, std::stop_token stop);

  int listenFd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;  // guarded by mu_
  int connections_ = 0;                // guarded by mu_
  std::jthread thread_;
};

}  // namespace korva::testing
