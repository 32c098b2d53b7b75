// A fake service that takes requests and does not answer them (a hung peer) until the test lets them
// go; requests with a script of their own are answered at once.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "support/fake_http_server.h"

namespace korva::testing {

class HeldServer {
 public:
  HeldServer() {
    server.setHandler([gate = gate_](const ServerRequest&, ServerResponse&) { gate->wait(); });
  }
  // Lets every held request go (answered 200, empty) before the server stops.
  ~HeldServer() { release(); }
  HeldServer(const HeldServer&) = delete;
  HeldServer& operator=(const HeldServer&) = delete;

  void release() { gate_->open(); }

 private:
  struct Gate {
    std::mutex mu;
    std::condition_variable opened;
    bool isOpen = false;  // guarded by mu
    void wait() {
      std::unique_lock lock(mu);
      opened.wait(lock, [&] { return isOpen; });
    }
    void open() {
      {
        std::lock_guard lock(mu);
        isOpen = true;
      }
      opened.notify_all();
    }
  };
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();

 public:
  FakeHttpServer server;
};

}  // namespace korva::testing
