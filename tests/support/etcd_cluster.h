// A throw-away etcd cluster for one test: members on loopback ports in a temporary directory, each of
// which can be killed and started again with its data. etcd cannot be told port 0, so free ports are
// picked first; a start that loses a port to another program is tried again on new ones.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace korva::testing {

class EtcdCluster {
 public:
  static constexpr const char* kProgram = "/usr/bin/etcd";
  static bool installed();

  // Starts the members and waits until the cluster has a leader; a failure fails the test.
  explicit EtcdCluster(int members = 3);
  ~EtcdCluster();

  // host:port of every member, comma-separated.
  std::string endpoints() const;
  std::string endpoint(int member) const;
  void kill(int member);
  // Starts a killed member again with its data; waits until it answers.
  void restart(int member);
  // Whether the member answers /health with a leader in its cluster.
  bool healthy(int member) const;

 private:
  struct Member {
    int clientPort = 0;
    int peerPort = 0;
    std::unique_ptr<ChildProcess> process;
  };
  bool startAll();
  void start(int member);

  TempDir dir_;
  std::vector<Member> members_;
};

}  // namespace korva::testing
