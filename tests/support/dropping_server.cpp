/*
 * One thread accepts loopback connections in turn, reads whole requests from each, records them,
 * and answers the first but hangs up on the second. Bytes that arrive beyond one request stay in
 * the connection's buffer for the next. Every wait is a 50 ms poll, so a stop request is noticed
 * soon. The records are shared with the test under mu_.
 */
#include "support/dropping_server.h"

#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "support/free_port.h"

namespace korva::testing {
namespace {

// Appends what arrives next; false at end of stream or once the server stops.
bool receive(int fd, std::stop_token stop, std::string& buffer) {
  while (!stop.stop_requested()) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 50) <= 0) continue;
    char chunk[4096];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  return false;
}

// Reads one request (head and Content-Length body) into its "METHOD path"; false at end of stream.
bool readRequest(int fd, std::stop_token stop, std::string& buffer, std::string& requestLine) {
  std::size_t headEnd;
  while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos)
    if (!receive(fd, stop, buffer)) return false;
  std::string head = buffer.substr(0, headEnd);
  std::size_t bodyLength = 0;
  // Starts at the line end after the request line, so only header lines are looked at. For the
  // last header the inner find returns npos, and the resulting huge length is cut by substr to the
  // rest of the head.
  for (std::size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
    std::string line = head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
    if (strncasecmp(line.c_str(), "Content-Length:", 15) == 0)
      bodyLength = std::strtoul(line.c_str() + 15, nullptr, 10);
  }
  // The 4 is the blank line's \r\n\r\n. Without a Content-Length the body counts as empty.
  while (buffer.size() < headEnd + 4 + bodyLength)
    if (!receive(fd, stop, buffer)) return false;
  std::string first = head.substr(0, head.find("\r\n"));
  // Drops the protocol version: "GET /a HTTP/1.1" becomes "GET /a".
  requestLine = first.substr(0, first.rfind(' '));
  // Removes just this request, keeping the start of a following one that came in the same read.
  buffer.erase(0, headEnd + 4 + bodyLength);
  return true;
}

}  // namespace

DroppingServer::DroppingServer() {
  // Sets port_ before the thread starts; on failure there is no thread, which the destructor
  // allows for.
  listenFd_ = listenOnLoopback(16, port_);
  if (listenFd_ < 0) return;
  thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
}

DroppingServer::~DroppingServer() {
  thread_.request_stop();
  // The thread polls listenFd_, so it has to end before the descriptor is closed.
  if (thread_.joinable()) thread_.join();
  if (listenFd_ >= 0) ::close(listenFd_);
}

std::vector<std::string> DroppingServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

int DroppingServer::connections() const {
  std::lock_guard lock(mu_);
  return connections_;
}

// One connection at a time: a client reuses a connection only until this server drops it.
void DroppingServer::serve(std::stop_token stop) {
  while (!stop.stop_requested()) {
    pollfd ready{listenFd_, POLLIN, 0};
    if (::poll(&ready, 1, 50) <= 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    {
      std::lock_guard lock(mu_);
      ++connections_;
    }
    serveConnection(fd, stop);
    ::close(fd);
  }
}

void DroppingServer::serveConnection(int fd, std::stop_token stop) {
  std::string buffer;
  std::string requestLine;
  for (int served = 0; readRequest(fd, stop, buffer, requestLine); ++served) {
    {
      // Recorded before the answer goes out, so a client that has its answer will find the request
      // in requests().
      std::lock_guard lock(mu_);
      requests_.push_back(requestLine);
    }
    if (served == 1) return;  // the second request on this connection: no answer
    static constexpr std::string_view kAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    // MSG_NOSIGNAL turns a vanished client into an error return instead of a SIGPIPE that could
    // end the test program.
    if (::send(fd, kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL) < 0) return;
  }
}

}  // namespace korva::testing
