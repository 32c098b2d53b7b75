// A slot listener's /thoughts stream as an observer sees it: every viewer gets the pieces sent so far (the
// transcript replayed from its start), then each piece sent later, until end() or until the viewer leaves.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/fake_http_server.h"

namespace korva::testing {

class FakeThoughtStream {
 public:
  // Serves GET /thoughts on the server, in place of its answers to requests without a script.
  explicit FakeThoughtStream(FakeHttpServer& server);

  // Sent to every open stream and replayed to later ones, byte for byte as given.
  void send(std::string piece);
  // Ends every stream, open or later, once it has sent everything.
  void end();

  // Streams that have ended (the viewer left, end() was called or the server stopped).
  int ended() const;
  // True once n streams have begun (or ended); false at the deadline.
  bool waitForOpened(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool waitForEnded(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  struct State {
    mutable std::mutex mu;
    mutable std::condition_variable changed;
    std::vector<std::string> pieces;  // guarded by mu
    bool ending = false;              // guarded by mu
    int opened = 0;                   // guarded by mu
    int ended = 0;                    // guarded by mu
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace korva::testing
