// A service that accepts connections but never answers: the kernel completes the TCP handshake on a
// listening socket that is never read, so a client waits until its own time limit ends the call.
#pragma once

#include <string>

namespace korva::testing {

class StalledServer {
 public:
  StalledServer();  // listens on 127.0.0.1, port chosen by the system
  ~StalledServer();
  StalledServer(const StalledServer&) = delete;
  StalledServer& operator=(const StalledServer&) = delete;

  int port() const { return port_; }
  std::string host() const;  // "127.0.0.1:<port>"
  std::string url() const;   // "http://127.0.0.1:<port>"

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace korva::testing
