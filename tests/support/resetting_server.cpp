/*
 * Runs a thread that accepts loopback connections, resets each one and counts it. The destructor
 * sets stopping_, joins the thread and then closes the listening socket.
 */
#include "support/resetting_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/free_port.h"

namespace korva::testing {

ResettingServer::ResettingServer() {
  fd_ = listenOnLoopback(64, port_);
  // Without a socket no thread starts, which is why the destructor checks joinable().
  if (fd_ < 0) return;
  acceptor_ = std::thread([this] {
    while (!stopping_) {
      pollfd ready{.fd = fd_, .events = POLLIN, .revents = 0};
      // The 50 ms limit lets the loop notice stopping_ even when no client connects.
      if (::poll(&ready, 1, 50) <= 0) continue;
      int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      // A zero linger time turns the close into a reset.
      linger reset{.l_onoff = 1, .l_linger = 0};
      ::setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      ::close(client);
      ++resets_;
    }
  });
}

ResettingServer::~ResettingServer() {
  stopping_ = true;
  // Join before closing, or the thread could poll a descriptor that is already closed.
  if (acceptor_.joinable()) acceptor_.join();
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace korva::testing
