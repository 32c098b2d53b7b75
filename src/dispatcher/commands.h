// The `dispatcher` command group: the routing daemon (`dispatcher run`) and its broadcast client.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "core/settings.h"

namespace korva::cli {
class Command;
}

namespace korva::dispatcher {

struct RunOptions {
  std::string repo = "opsowner/korva";
  std::string relay = deploymentSettings().relayUrl;
  bool noRelay = false;
  std::string matrixRoomRouting = "any";
  std::string selfUrl;
  int port = 18081;
  std::string listenAddress = "0.0.0.0";
  std::vector<std::string> slots;
  std::vector<std::string> slotTokens;
  std::string slotTokensFile;
  std::vector<std::string> slotMatrixRooms;
  std::string forgejoUrl = std::string("https://") + deploymentSettings().forgejoHost;
  std::string forgejoToken;
  std::string matrixBotToken;
  std::string matrixSyncToken;
  std::string matrixHomeserver = deploymentSettings().matrixHomeserverUrl;
  std::string stateFile = "/tmp/korva-dispatcher-state.json";
  bool dashboard = false;  // serve the operator dashboard at /ui
  // Several dispatchers over one state in etcd: its members (host:port, comma-separated), the key prefix
  // ("/korva/<repo>/" when empty), and the acting one's lease.
  std::string etcd;
  std::string etcdPrefix;
  std::chrono::nanoseconds etcdLease = std::chrono::seconds(5);
};

struct BroadcastOptions {
  int dispatcherPort = 18081;
  std::string message;
  std::string event = "broadcast";
};

void registerDispatcherCommands(cli::Command& root);

// `dispatcher run`: serves until SIGINT or SIGTERM.
Status runDispatcher(const RunOptions& opts, Io& io);
// `dispatcher broadcast`: prints the dispatcher's broadcast result.
Status runBroadcast(const BroadcastOptions& opts, Io& io);

}  // namespace korva::dispatcher
