/*
 * Serves an event stream whose content the test supplies piece by piece while viewers are
 * connected. Each viewer runs its own loop over one shared, growing list, so a late viewer starts
 * from the first piece. Sending, ending and the wait calls all meet on one mutex and condition
 * variable.
 */
#include "support/fake_thought_stream.h"

namespace korva::testing {

FakeThoughtStream::FakeThoughtStream(FakeHttpServer& server) {
  // The handler and each stream share ownership of the state, so they can outlive this object.
  server.setHandler([state = state_](const ServerRequest& request, ServerResponse& response) {
    if (request.path != "/thoughts") return textError(response, 404, "404 page not found");
    response.status = 200;
    response.headers.set("Content-Type", "text/event-stream");
    response.stream = [state](StreamWriter& writer) {
      {
        std::lock_guard lock(state->mu);
        ++state->opened;
      }
      state->changed.notify_all();
      size_t next = 0;
      for (bool open = true; open;) {
        std::vector<std::string> ready;
        bool last = false;
        {
          std::unique_lock lock(state->mu);
          // The 50 ms limit makes an idle stream look regularly for a departed viewer or a
          // stopping server, neither of which signals this condition.
          state->changed.wait_for(lock, std::chrono::milliseconds(50),
                                  [&] { return state->pieces.size() > next || state->ending; });
          // Copied under the lock and written after it, so a slow viewer does not block send().
          ready.assign(state->pieces.begin() + static_cast<std::ptrdiff_t>(next), state->pieces.end());
          next = state->pieces.size();
          // Read together with the pieces, so everything sent before end() is written before the
          // stream closes.
          last = state->ending;
        }
        for (const std::string& piece : ready)
          if (open) open = writer.write(piece);
        if (last || writer.stopping() || writer.clientGone()) open = false;
      }
      {
        std::lock_guard lock(state->mu);
        ++state->ended;
      }
      state->changed.notify_all();
    };
  });
}

void FakeThoughtStream::send(std::string piece) {
  {
    std::lock_guard lock(state_->mu);
    state_->pieces.push_back(std::move(piece));
  }
  state_->changed.notify_all();
}

void FakeThoughtStream::end() {
  {
    std::lock_guard lock(state_->mu);
    state_->ending = true;
  }
  state_->changed.notify_all();
}

int FakeThoughtStream::ended() const {
  std::lock_guard lock(state_->mu);
  return state_->ended;
}

bool FakeThoughtStream::waitForOpened(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  // opened never goes down, so streams that have already ended still count.
  return state_->changed.wait_for(lock, timeout, [&] { return state_->opened >= n; });
}

bool FakeThoughtStream::waitForEnded(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->ended >= n; });
}

}  // namespace korva::testing
