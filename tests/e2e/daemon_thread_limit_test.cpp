// A daemon that cannot start another thread (a process or memory limit) refuses connections and
// keeps running, through the binary under an address-space limit.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <vector>

#include "support/fake_slot.h"
#include "support/free_port.h"
#include "support/run_korva.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace korva::testing {
namespace {

using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// A connection that sends the start of a request and nothing more, which keeps a server thread
// waiting for the rest.
int halfOpenConnection(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  (void)::send(fd, "GET /heal", 9, MSG_NOSIGNAL);
  return fd;
}

TEST(DaemonThreadLimit, RunningOutOfThreadsRefusesConnectionsInsteadOfAborting) {
  if (kSanitized) GTEST_SKIP() << "sanitizers reserve more address space than the limit allows";
  FakeSlot slot("slot-1");
  TempDir home;
  const int port = freePort();
  // 256 MiB of address space: room for a few dozen 8 MiB thread stacks.
  ChildProcess daemon(ChildSpec{
      .argv = {"/bin/sh", "-c", "ulimit -v 262144 && exec \"$0\" \"$@\"", korvaBinary(), "dispatcher", "run",
               "--no-relay", "--port", std::to_string(port), "--self-url", "http://x", "--forgejo-token", "t",
               "--state-file", "", "--slot", "slot-1=" + slot.url()},
      .env = {"HOME=" + home.path(), "PATH=/usr/bin:/bin"}});
  ASSERT_TRUE(daemon.waitForErr("dispatcher: listening on")) << daemon.err();

  std::vector<int> connections;
  for (int i = 0; i < 300; ++i) {
    int fd = halfOpenConnection(port);
    if (fd >= 0) connections.push_back(fd);
  }
  EXPECT_EQ(daemon.wait(2s), std::nullopt) << "the daemon ended: " << daemon.err();
  for (int fd : connections) close(fd);

  // Once the connections are gone it serves again.
  EXPECT_TRUE(waitUntil(
      [&] {
        auto answer = httpCall("GET", "http://127.0.0.1:" + std::to_string(port) + "/healthz");
        return answer.status == 200;
      },
      20s));
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(10s), 0) << daemon.err();
}

}  // namespace
}  // namespace korva::testing
