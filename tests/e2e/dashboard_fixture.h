// A running `korva dispatcher run` with fake slot listeners, for the dashboard's tests.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/fake_http_server.h"
#include "support/fake_slot.h"
#include "support/free_port.h"
#include "support/run_korva.h"
#include "support/temp_dir.h"

namespace korva::testing {

// Runs a dispatcher process for a test against fake slots and a fake forge server. Tests call
// addSlot and write any stateFile content first, because start passes on only the slots known by
// then; url() and stop() are for afterwards.
class DashboardDispatcher : public ::testing::Test {
 protected:
  // Reusing a name destroys the earlier FakeSlot, and references to it with it.
  FakeSlot& addSlot(const std::string& name) {
    auto& slot = slots[name];
    slot = std::make_unique<FakeSlot>(name);
    return *slot;
  }

  // Starts the dispatcher (no relay) with the slots and waits until it serves.
  void start(std::vector<std::string> extra, std::map<std::string, std::string> env = {}) {
    // Chosen before args is built, because url() reads port for --self-url.
    port = freePort();
    std::vector<std::string> args = {"dispatcher",       "run",
                                     "--port",           std::to_string(port),
                                     "--self-url",       url(),
                                     "--no-relay",       "--forgejo-url",
                                     forgejo.url(),      "--forgejo-token",
                                     "dispatcher-token", "--state-file",
                                     stateFile};
    // The map is sorted, so flags follow name order, not addSlot order: "slot-10" precedes
    // "slot-2".
    for (auto& [name, slot] : slots) {
      args.push_back("--slot");
      args.push_back(name + "=" + slot->url());
    }
    args.insert(args.end(), extra.begin(), extra.end());
    process = std::make_unique<KorvaProcess>(KorvaInvocation{.args = args, .env = std::move(env)});
    ASSERT_TRUE((*process)->waitForErr("dispatcher: listening on :" + std::to_string(port)))
        << (*process)->err();
  }

  int stop() {
    (*process)->signal(SIGTERM);
    // -1 means no exit status came within ten seconds.
    return (*process)->wait(std::chrono::seconds(10)).value_or(-1);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }

  // Must precede stateFile, whose initializer uses it.
  TempDir dir;
  std::string stateFile = dir.file("state.json");
  FakeHttpServer forgejo;
  std::map<std::string, std::unique_ptr<FakeSlot>> slots;
  int port = 0;
  // Declared last, so it is destroyed before the fakes and directory the dispatcher was given.
  std::unique_ptr<KorvaProcess> process;
};

}  // namespace korva::testing
