/*
 * Connects to a loopback port from its own thread and sends a 34-byte request one byte at a time,
 * starting again after the last byte. Destroying the std::jthread requests a stop and joins.
 */
#include "support/trickling_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

namespace korva::testing {

TricklingClient::TricklingClient(int port)
    : thread_([this, port](std::stop_token stop) { run(stop, port); }) {}

void TricklingClient::run(std::stop_token stop, int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // On failure the thread just ends and started() stays false, which is how a test can tell.
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (fd >= 0) close(fd);
    return;
  }
  const std::string request = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
  std::mutex mu;
  std::condition_variable_any tick;
  std::unique_lock lock(mu);
  for (size_t i = 0; !stop.stop_requested(); i = (i + 1) % request.size()) {
    // MSG_NOSIGNAL turns a connection closed by the server into an error here instead of a SIGPIPE
    // that would end the test process.
    if (::send(fd, request.data() + i, 1, MSG_NOSIGNAL) != 1) break;
    started_ = true;
    // The predicate is never true, so this sleeps a full second unless a stop request wakes it at
    // once.
    tick.wait_for(lock, stop, std::chrono::seconds(1), [] { return false; });
  }
  close(fd);
}

}  // namespace korva::testing
