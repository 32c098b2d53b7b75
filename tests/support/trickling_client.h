// A client that sends a request to 127.0.0.1:port one byte a second, over and over, so that its
// connection stays open without the request ever completing in a test's time.
#pragma once

#include <atomic>
#include <thread>

namespace korva::testing {

class TricklingClient {
 public:
  explicit TricklingClient(int port);
  // True once connected and the first byte went out.
  bool started() const { return started_; }
  // Closes the connection (also done by the destructor).
  void stop() { thread_.request_stop(); }

 private:
  void run(std::stop_token stop, int port);
  std::atomic<bool> started_ = false;
  std::jthread thread_;
};

}  // namespace korva::testing
