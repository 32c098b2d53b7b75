// `agent wakeup`: the slot's long-running listener.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/relay_commands.h"
#include "agent/session_delivery.h"
#include "agent/wakeup_listener.h"
#include "base/error.h"
#include "base/io.h"

namespace korva::agent {

struct WakeupOptions {
  RelayFlags relayFlags;
  int port = 19999;
  std::string listenAddress = "0.0.0.0";
  std::string slot;
  std::string logFile;
  std::string dispatcherUrl = "http://127.0.0.1:18081";
  std::string events;
  std::string workflows;
  std::vector<std::string> allowSenders;
  std::string onDispatch;
  std::string eventPipe;
};

// Which of the flags that detection may fill in were given on the command line (even when empty).
struct WakeupFlagsGiven {
  bool slot = false;
  bool port = false;
  bool logFile = false;
};

// Runs the listener until SIGINT or SIGTERM. KORVA_PENDING_TTL (a duration such as "10m") replaces the
// pending queue's 10-minute window; tests use it.
Status runWakeup(const WakeupOptions& opts, const WakeupFlagsGiven& given, Io& io);

// The members of a comma-separated list, blanks around each removed and empty ones dropped.
std::set<std::string> parseFilter(const std::string& list);

// The slot's Matrix rooms followed on a background task; messages go to the listener. Stopping (or
// destroying) it ends the loop promptly.
class MatrixFollow {
 public:
  // Starts the sync loop for the account; failures of the loop are reported through `err`. With a
  // checkpoint path, the since-token is saved there after each handled batch and resumed from when
  // recent (see matrix::kResumeLimit).
  MatrixFollow(WakeupListener& listener, const Environment& env, std::string homeserver,
               const std::string& token, const std::string& mxid,
               const std::vector<std::string>& allowSenders, LineWriter err, std::string checkpointPath = {});
  ~MatrixFollow();
  // Asks the loop to end without waiting for it; stop() also waits.
  void requestStop() { loop_.request_stop(); }
  void stop();

  // The checkpoint file's path for a WAKEUP log at `logPath`.
  static std::string checkpointBeside(const std::string& logPath) { return logPath + ".matrix-since"; }

 private:
  std::unique_ptr<matrix::matrixSyncer> syncer_;
  std::jthread loop_;
};

}  // namespace korva::agent
