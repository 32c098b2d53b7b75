// Commands an agent runs inside its slot: `agent slot-info`, `agent done` and `agent opened-pr`.
#pragma once

#include <string>
#include <vector>

#include "base/environment.h"
#include "base/error.h"
#include "base/io.h"

namespace korva::agent {

inline constexpr const char* kDefaultDispatcherUrl = "http://127.0.0.1:18081";

struct DoneOptions {
  std::string slot;
  std::string dispatcherUrl = kDefaultDispatcherUrl;
  // The work finished, as the dispatch message named it; 0 and empty: not said.
  int issue = 0;
  std::string repo;
};

struct OpenedPrOptions {
  std::string slot;
  std::string dispatcherUrl = kDefaultDispatcherUrl;
};

// `agent slot-info`: prints "slot=<name>\nport=<port>\n" for the current slot.
Status runSlotInfo(Io& io);
// `agent done`: tells the dispatcher that the slot is free again.
Status runDone(const DoneOptions& opts, Io& io);
// `agent opened-pr <pr>`: tells the dispatcher which pull request the slot opened.
Status runOpenedPr(const OpenedPrOptions& opts, const std::vector<std::string>& args, Io& io);

// POSTs {"slot":<name>} (with "issue" and "repo" when the options name the work) to
// <dispatcherUrl>/slot/free; a status of 300 or more fails with "HTTP <status>: <body>".
Status notifyDispatcherDone(const Environment& env, const DoneOptions& opts, const std::string& slot);

}  // namespace korva::agent
