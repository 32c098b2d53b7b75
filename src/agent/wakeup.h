// `agent wakeup`: the slot's long-running listener.
#pragma once

#include <string>
#include <vector>

#include "agent/relay_commands.h"

namespace korva::agent {

struct WakeupOptions {
  RelayFlags relayFlags;
  int port = 19999;
  std::string slot;
  std::string logFile;
  std::string dispatcherUrl = "http://127.0.0.1:18081";
  std::string events;
  std::string workflows;
  std::vector<std::string> allowSenders;
  std::string onDispatch;
  std::string eventPipe;
};

}  // namespace korva::agent
