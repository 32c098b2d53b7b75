/*
 * Runs a Matrix sync on its own thread and hands its messages to the dispatcher through callbacks,
 * which also store the sync position. The callbacks and the resume position are set before the
 * thread starts, so the loop never sees them half set.
 */
#include "dispatcher/matrix_follower.h"

#include <chrono>

#include "base/log.h"
#include "net/http_client.h"

namespace korva::dispatcher {

void MatrixFollower::start(Dispatcher& dispatcher) {
  if (token_.empty()) return;
  std::string homeserver = homeserver_;
  while (homeserver.ends_with('/')) homeserver.pop_back();
  matrix::matrixSyncClient client{
      homeserver, token_,
      HttpClient(env_, HttpClientOptions{.timeout = std::chrono::seconds(30), .target = "matrix"})};
  syncer_ = matrix::newMatrixSyncer(
      std::move(client), "", /*watchAll=*/true,
      [&dispatcher](const std::string& room, const std::string& sender, const std::string& text) {
        dispatcher.onMatrixMessage(room, sender, text);
      });
  syncer_->logf = [](std::string_view line) { logLine(line); };
  syncer_->resumeFrom = dispatcher.matrixPosition();
  syncer_->saveCheckpoint = [&dispatcher](const matrix::syncCheckpoint& position) {
    dispatcher.saveMatrixPosition(position);
  };
  loop_ = std::jthread([this](std::stop_token stop) {
    if (auto status = syncer_->Run(stop); !status)
      logf("dispatcher: matrix sync exited: {}", status.error().message());
  });
  logf("dispatcher: matrix sync started homeserver={}", homeserver_);
}

void MatrixFollower::stop() {
  // Not joinable means never started or already stopped, so the destructor can call this after an
  // explicit stop.
  if (!loop_.joinable()) return;
  loop_.request_stop();
  loop_.join();
  // Only after the join, since the loop runs on this object until then.
  syncer_.reset();
}

}  // namespace korva::dispatcher
