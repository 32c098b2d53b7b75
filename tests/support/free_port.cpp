/*
 * Gets loopback TCP ports by binding to port 0 and asking the kernel which port it picked. Both
 * public functions build on bindLoopback: freePort closes the socket and keeps just the number,
 * while listenOnLoopback turns the same socket into a listener that the caller must close.
 */
#include "support/free_port.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace korva::testing {
namespace {

// A socket bound to 127.0.0.1 at a port the system chose, stored in `port`; -1 when that fails.
int bindLoopback(int& port) {
  int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (sock < 0 || ::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (sock >= 0) ::close(sock);
    return -1;
  }
  // getsockname has overwritten address, so sin_port now holds the chosen port, in network byte
  // order.
  port = ntohs(address.sin_port);
  return sock;
}

}  // namespace

int freePort() {
  int port = 0;
  int sock = bindLoopback(port);
  if (sock < 0) {
    ADD_FAILURE() << "no free port";
    return 0;
  }
  ::close(sock);
  return port;
}

int listenOnLoopback(int backlog, int& port) {
  int sock = bindLoopback(port);
  if (sock < 0 || ::listen(sock, backlog) != 0) {
    ADD_FAILURE() << "cannot listen on loopback";
    if (sock >= 0) ::close(sock);
    return -1;
  }
  return sock;
}

}  // namespace korva::testing
