#include "dispatcher/thought_relay.h"

#include <fmt/format.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace korva::dispatcher {
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(100);

// Holds one place among the relay's viewers for as long as it lives.
class ViewerTicket {
 public:
  ViewerTicket(std::shared_ptr<std::atomic<int>> count, int limit) : count_(std::move(count)) {
    admitted_ = count_->fetch_add(1) < limit;
  }
  ~ViewerTicket() { count_->fetch_sub(1); }
  ViewerTicket(const ViewerTicket&) = delete;
  ViewerTicket& operator=(const ViewerTicket&) = delete;
  bool admitted() const { return admitted_; }

 private:
  std::shared_ptr<std::atomic<int>> count_;
  bool admitted_ = false;
};

// The listener's answer as it arrives, read by one transfer thread and handed to the viewer's thread.
struct Upstream {
  std::mutex mu;
  std::condition_variable_any changed;
  int status = 0;                  // guarded by mu; set with the first piece or at the end
  std::deque<std::string> pieces;  // guarded by mu
  std::size_t buffered = 0;        // guarded by mu; bytes in pieces
  bool finished = false;           // guarded by mu; the transfer is over
  std::string error;               // guarded by mu; why it failed, when it did
};

// One transfer of the listener's /thoughts; stopping it (the destructor does) abandons the transfer.
class Transfer {
 public:
  Transfer(const HttpClient& client, std::string url, std::size_t bufferBytes)
      : thread_([this, &client, url = std::move(url), bufferBytes](std::stop_token stop) {
          run(client, url, bufferBytes, stop);
        }) {}
  ~Transfer() {
    thread_.request_stop();
    upstream.changed.notify_all();
  }

  Upstream upstream;

 private:
  void run(const HttpClient& client, const std::string& url, std::size_t bufferBytes, std::stop_token stop) {
    HttpRequest request{.url = url};
    request.headers.set("Accept", "text/event-stream");
    request.onBody = [&](int status, std::string_view piece) {
      std::unique_lock lock(upstream.mu);
      upstream.status = status;
      // A viewer slower than the listener holds the listener back rather than growing the buffer.
      upstream.changed.wait(lock, stop, [&] { return upstream.buffered < bufferBytes; });
      if (stop.stop_requested()) return false;
      upstream.pieces.emplace_back(piece);
      upstream.buffered += piece.size();
      upstream.changed.notify_all();
      return true;
    };
    auto answer = client.send(request, stop);
    std::lock_guard lock(upstream.mu);
    upstream.finished = true;
    if (!answer)
      upstream.error = answer.error().message();
    else
      upstream.status = answer->status;
    upstream.changed.notify_all();
  }

  // Declared last: the thread uses the members above and is joined first.
  std::jthread thread_;
};

// Sends what the listener sends until its stream ends, the viewer leaves or the server stops.
void relay(Upstream& upstream, StreamWriter& writer) {
  for (;;) {
    std::deque<std::string> ready;
    bool finished = false;
    {
      std::unique_lock lock(upstream.mu);
      upstream.changed.wait_for(lock, kPollInterval,
                                [&] { return !upstream.pieces.empty() || upstream.finished; });
      ready.swap(upstream.pieces);
      upstream.buffered = 0;
      finished = upstream.finished;
    }
    upstream.changed.notify_all();
    for (const std::string& piece : ready)
      if (!writer.write(piece)) return;
    if (finished || writer.stopping() || writer.clientGone()) return;
  }
}

}  // namespace

ThoughtRelay::ThoughtRelay(const Environment& env, ThoughtRelayLimits limits)
    : client_(env), limits_(limits) {}

void ThoughtRelay::serve(const SlotConfig& slot, const ServerRequest& request,
                         ServerResponse& response) const {
  if (request.method != "GET") return textError(response, 405, "method not allowed");
  auto ticket = std::make_shared<ViewerTicket>(viewers_, limits_.viewers);
  if (!ticket->admitted()) return textError(response, 503, "too many viewers");

  auto transfer = std::make_shared<Transfer>(client_, slot.URL + "/thoughts", limits_.bufferBytes);
  Upstream& upstream = transfer->upstream;
  {
    std::unique_lock lock(upstream.mu);
    if (!upstream.changed.wait_for(lock, limits_.answerWait,
                                   [&] { return upstream.status != 0 || upstream.finished; }))
      return textError(response, 504, fmt::format("slot {} did not answer in time", slot.Name));
    if (upstream.status == 0)
      return textError(response, 502, fmt::format("slot {} unreachable: {}", slot.Name, upstream.error));
    if (upstream.status != 200)
      return textError(response, 502, fmt::format("slot {} answered HTTP {}", slot.Name, upstream.status));
  }
  response.status = 200;
  response.headers.set("Content-Type", "text/event-stream");
  response.headers.set("Cache-Control", "no-cache");
  response.headers.set("X-Accel-Buffering", "no");
  response.stream = [ticket, transfer](StreamWriter& writer) { relay(transfer->upstream, writer); };
}

}  // namespace korva::dispatcher
