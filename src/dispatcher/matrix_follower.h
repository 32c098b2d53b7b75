// The dispatcher's embedded Matrix sync loop: it feeds the messages of every joined room to the acting
// dispatcher and resumes where that dispatcher's state says the sync had got to.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "base/environment.h"
#include "dispatcher/dispatcher.h"
#include "matrix/sync.h"

namespace korva::dispatcher {

class MatrixFollower {
 public:
  // An empty token: no Matrix sync at all (start does nothing). The environment must outlive it.
  MatrixFollower(const Environment& env, std::string homeserver, std::string token)
      : env_(env), homeserver_(std::move(homeserver)), token_(std::move(token)) {}
  ~MatrixFollower() { stop(); }
  MatrixFollower(const MatrixFollower&) = delete;
  MatrixFollower& operator=(const MatrixFollower&) = delete;

  // Follows Matrix for the dispatcher, which must outlive the loop (until stop()).
  void start(Dispatcher& dispatcher);
  // Ends the loop and waits for it; nothing to do when none runs.
  void stop();

 private:
  const Environment& env_;
  const std::string homeserver_;
  const std::string token_;
  std::unique_ptr<matrix::matrixSyncer> syncer_;
  std::jthread loop_;
};

}  // namespace korva::dispatcher
