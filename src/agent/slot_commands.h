// Commands an agent runs inside its slot: `agent slot-info`, `agent done` and `agent opened-pr`.
#pragma once

#include <string>

namespace korva::agent {

inline constexpr const char* kDefaultDispatcherUrl = "http://127.0.0.1:18081";

struct DoneOptions {
  std::string slot;
  std::string dispatcherUrl = kDefaultDispatcherUrl;
};

struct OpenedPrOptions {
  std::string slot;
  std::string dispatcherUrl = kDefaultDispatcherUrl;
};

}  // namespace korva::agent
