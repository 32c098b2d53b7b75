// A service that accepts each connection and resets it at once (RST, no answer), as a crashing peer or
// a firewall that rejects late does.
#pragma once

#include <atomic>
#include <string>
#include <thread>

namespace korva::testing {

class ResettingServer {
 public:
  ResettingServer();  // listens on 127.0.0.1, port chosen by the system
  ~ResettingServer();
  ResettingServer(const ResettingServer&) = delete;
  ResettingServer& operator=(const ResettingServer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int resets() const { return resets_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> resets_ = 0;
  std::atomic<bool> stopping_ = false;
  std::thread acceptor_;
};

}  // namespace korva::testing
