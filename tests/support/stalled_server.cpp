/*
 * Holds a loopback listening socket that this class never accepts from, and closes it in the
 * destructor; url() builds on host().
 */
#include "support/stalled_server.h"

#include <unistd.h>

#include "support/free_port.h"

namespace korva::testing {

StalledServer::StalledServer() {
  fd_ = listenOnLoopback(16, port_);
}

StalledServer::~StalledServer() {
  if (fd_ >= 0) ::close(fd_);
}

std::string StalledServer::host() const { return "127.0.0.1:" + std::to_string(port_); }

std::string StalledServer::url() const { return "http://" + host(); }

}  // namespace korva::testing
