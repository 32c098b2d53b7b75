// Relays a slot listener's /thoughts stream through the dispatcher, for dashboard viewers whose browser
// cannot reach the slot's own address. The answer is the listener's stream byte for byte; it ends when the
// viewer leaves, when the listener's stream ends, or when the server stops. The number of viewers is
// bounded; each one costs the connection's thread and one transfer thread while its stream lives.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "base/environment.h"
#include "dispatcher/dispatcher.h"
#include "net/http_client.h"
#include "net/http_server.h"

namespace korva::dispatcher {

struct ThoughtRelayLimits {
  int viewers = 16;  // streams relayed at once; one more is answered 503
  // How long the listener may take to begin its answer before the viewer gets 504.
  std::chrono::milliseconds answerWait = std::chrono::seconds(10);
  // Bytes held for a viewer that reads slower than the listener writes; beyond it the listener waits.
  std::size_t bufferBytes = 1 << 20;
};

class ThoughtRelay {
 public:
  // The environment supplies proxy and CA settings and must outlive the relay.
  explicit ThoughtRelay(const Environment& env, ThoughtRelayLimits limits = {});

  // GET /ui/thoughts/<slot>: 405 for another method, 503 "too many viewers" over the bound, 502 when the
  // listener cannot be reached or answers other than 200, 504 when it does not answer in time.
  void serve(const SlotConfig& slot, const ServerRequest& request, ServerResponse& response) const;

 private:
  HttpClient client_;  // no time limit: a stream lasts as long as its viewer
  ThoughtRelayLimits limits_;
  std::shared_ptr<std::atomic<int>> viewers_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace korva::dispatcher
