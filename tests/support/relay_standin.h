// The relay stand-in (tools/relay_standin) running in the background: registrations are listed at
// /registrations, and a POST to /event is forwarded to every registered URL.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "support/child_process.h"
#include "support/fake_slot.h"
#include "support/run_korva.h"

namespace korva::testing {

class RelayStandin {
 public:
  RelayStandin()
      : port_(freePort()),
        process_(ChildSpec{.argv = {toolPath("relay_standin"), "--port", std::to_string(port_)}}) {
    EXPECT_TRUE(process_.waitForErr("relay_standin: listening on"));
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string registrations() { return httpCall("GET", url() + "/registrations").body; }

 private:
  int port_;
  ChildProcess process_;
};

}  // namespace korva::testing
