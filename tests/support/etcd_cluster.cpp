/*
 * Runs etcd members as child processes on loopback ports and judges them by their /health answers.
 * Ports for all members are picked before the first start, because each command line names every
 * peer. If the cluster is not healthy in time, the whole start is repeated on new ports, up to
 * three times. A killed member keeps its ports and data directory, which is what lets it rejoin.
 */
#include "support/etcd_cluster.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "support/fake_slot.h"
#include "support/free_port.h"
#include "support/wait.h"

namespace korva::testing {
namespace {

// Used for --name, the peer list and the data directory; etcd requires a member's own name to
// appear in the peer list.
std::string name(int member) { return "m" + std::to_string(member); }

}  // namespace

bool EtcdCluster::installed() { return ::access(kProgram, X_OK) == 0; }

EtcdCluster::EtcdCluster(int members) : members_(members) {
  for (int attempt = 0; attempt < 3; ++attempt)
    if (startAll()) return;
  ADD_FAILURE() << "the etcd cluster did not come up";
}

EtcdCluster::~EtcdCluster() {
  // Ends the processes while dir_, which holds their data, still exists.
  for (Member& member : members_) member.process.reset();
}

bool EtcdCluster::startAll() {
  for (Member& member : members_) {
    // Ends a process left from the previous attempt before new ports are chosen.
    member.process.reset();
    member.clientPort = freePort();
    member.peerPort = freePort();
  }
  // All members are started before any is waited for: one of three has no majority and could not
  // become healthy alone.
  for (int i = 0; i < static_cast<int>(members_.size()); ++i) start(i);
  return waitUntil(
      [&] {
        for (int i = 0; i < static_cast<int>(members_.size()); ++i)
          if (!healthy(i)) return false;
        return true;
      },
      std::chrono::seconds(20));
}

// Also used for restarts with the same flags. When the data directory already holds a member, etcd
// takes the membership from there and ignores the initial cluster settings. The token is the
// temporary directory's path, which keeps clusters of different tests apart.
void EtcdCluster::start(int member) {
  std::string cluster;
  for (int i = 0; i < static_cast<int>(members_.size()); ++i)
    cluster += (i ? "," : "") + name(i) + "=http://127.0.0.1:" + std::to_string(members_[i].peerPort);
  const Member& m = members_[member];
  const std::string client = "http://127.0.0.1:" + std::to_string(m.clientPort);
  const std::string peer = "http://127.0.0.1:" + std::to_string(m.peerPort);
  members_[member].process =
      std::make_unique<ChildProcess>(ChildSpec{.argv = {kProgram,
                                                        "--name",
                                                        name(member),
                                                        "--data-dir",
                                                        dir_.file(name(member)),
                                                        "--listen-client-urls",
                                                        client,
                                                        "--advertise-client-urls",
                                                        client,
                                                        "--listen-peer-urls",
                                                        peer,
                                                        "--initial-advertise-peer-urls",
                                                        peer,
                                                        "--initial-cluster",
                                                        cluster,
                                                        "--initial-cluster-state",
                                                        "new",
                                                        "--initial-cluster-token",
                                                        dir_.path(),
                                                        "--logger",
                                                        "zap",
                                                        "--log-level",
                                                        "error"},
                                               .env = {"PATH=/usr/bin:/bin"}});
}

std::string EtcdCluster::endpoint(int member) const {
  return "127.0.0.1:" + std::to_string(members_[member].clientPort);
}

std::string EtcdCluster::endpoints() const {
  std::string all;
  for (int i = 0; i < static_cast<int>(members_.size()); ++i) all += (i ? "," : "") + endpoint(i);
  return all;
}

void EtcdCluster::kill(int member) {
  // SIGKILL leaves etcd no chance to shut down in order, as in a crash. The wait reaps the
  // process, so its ports and data are normally free on return.
  members_[member].process->signal(SIGKILL);
  (void)members_[member].process->wait(std::chrono::seconds(10));
}

// Call kill() first: the new process starts before the old ChildProcess is destroyed, so a member
// still running would hold the ports and data the new one needs.
void EtcdCluster::restart(int member) {
  start(member);
  EXPECT_TRUE(waitUntil([&] { return healthy(member); }, std::chrono::seconds(20)))
      << "etcd member " << member << " did not come back";
}

bool EtcdCluster::healthy(int member) const {
  // etcd reports health as the JSON string "true", not a boolean, so the quotes belong to the text
  // searched for.
  HttpAnswer answer = httpCall("GET", "http://" + endpoint(member) + "/health");
  return answer.status == 200 && answer.body.find("\"true\"") != std::string::npos;
}

}  // namespace korva::testing
