// `korva relay run` in the background on a free loopback port, as Forgejo, the dispatcher and the slots
// meet it: registrations at /register and /registrations, event records at /event, signed webhooks at
// /forgejo. Catch-up is off unless the arguments name a Forgejo.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_slot.h"
#include "support/run_korva.h"
#include "support/temp_dir.h"

namespace korva::testing {

// The secret the relay checks webhooks against unless a test gives it another way.
inline const std::string kRelayWebhookSecret = "hook-secret";

class RelayDaemon {
 public:
  // dataDir "": a directory of its own, removed with the object; port 0: a free one. The relay runs until
  // the object goes (or the test signals it); a restart is a new object over the same dataDir and port.
  explicit RelayDaemon(const std::string& dataDir = "",
                       std::map<std::string, std::string> env = {{"KORVA_WEBHOOK_SECRET",
                                                                  kRelayWebhookSecret}},
                       std::vector<std::string> extraArgs = {}, int port = 0);

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  ChildProcess& process() { return process_->process(); }
  std::string registrations() const { return httpCall("GET", url() + "/registrations").body; }

 private:
  std::optional<TempDir> ownData_;  // first: outlives the process
  int port_;
  std::optional<KorvaProcess> process_;
};

}  // namespace korva::testing
