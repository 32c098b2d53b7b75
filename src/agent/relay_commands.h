// One-shot relay registration: `agent register` and `agent deregister`.
#pragma once

#include <string>

#include "base/error.h"
#include "base/io.h"
#include "core/settings.h"

namespace korva::agent {

// The relay flag set every relay-registering command declares alike: the registration record and the
// relay it goes to.
struct RelayFlags {
  std::string relay = deploymentSettings().relayUrl;
  std::string repo = "opsowner/korva";
  int issue = 0;
  std::string branch;
  bool all = false;
  std::string url;
};

// `agent register`: registers flags.url for the issue or branch given, then prints what it registered.
Status runRegister(const RelayFlags& flags, Io& io);
// `agent deregister`: removes the same registration.
Status runDeregister(const RelayFlags& flags, Io& io);

}  // namespace korva::agent
