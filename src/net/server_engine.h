// The inside of HttpServer, shared by the files that make it up: http_server.cpp (the interface,
// threads and shutdown) and server_connections.cpp (accepting, reading, answering).
#pragma once

#include <sys/socket.h>
#include <time.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "net/http_server.h"
#include "net/request_head.h"
#include "net/server_transport.h"

namespace korva {
namespace engine {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline constexpr int kListenBacklog = 1024;
// A connection waiting for its next request is closed after this long.
inline constexpr auto kIdleTimeout = 60s;
// After the last answer on a connection, how long the client gets to read it before the close.
inline constexpr auto kLinger = 1s;
inline constexpr auto kSweepInterval = 250ms;
// Threads waiting for events or running handlers; streams have their own bound. Up to one per core
// is started as soon as none is left waiting for events; more only once the running handlers have
// made no progress for kStallCheck (they wait on something), so quick handlers never pile up threads
// that only compete for the cores.
inline constexpr int kMinWorkers = 1;
// At least this many, and four per core on larger machines.
inline constexpr int kMaxWorkers = 16;
inline constexpr auto kStallCheck = 5ms;
inline constexpr int kMaxStreams = 256;
inline constexpr size_t kMaxConnections = 16384;
inline constexpr size_t kReadChunk = 16384;
// Requests answered on one connection before the others get their turn: a client that pipelines many
// must not keep a thread from the rest.
inline constexpr int kTurnRequests = 8;
// Events taken from the epoll set at once.
inline constexpr int kEventBatch = 64;
// Connection places are made in blocks of this many, as connections come.
inline constexpr size_t kPlacesPerBlock = 256;
// The epoll tags of the listening socket and of the two wake-up descriptors; a connection's tag is its
// place and generation (see Place), which never takes these values.
inline constexpr uint64_t kListenTag = ~uint64_t{0};
inline constexpr uint64_t kWakeTag = ~uint64_t{0} - 1;
inline constexpr uint64_t kNudgeTag = ~uint64_t{0} - 2;

// Connections are timed to the sweep's quarter second, so the coarse clock serves: several readings
// per request, and it costs a fraction of the precise one.
inline int64_t nowMillis() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

template <typename Duration>
inline int64_t millis(Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace engine

class HttpServer::Impl : public std::enable_shared_from_this<HttpServer::Impl> {
 public:
  struct Route {
    std::string path;
    ServerHandler handler;
    size_t bodyLimit;
  };

  // Where a connection is between its requests. Read by the sweep, written by the connection's owner.
  // While an answer is `sending`, nothing more is read from the client.
  enum class Phase { idle, head, body, busy, sending, closing };

  struct Connection {
    int fd = -1;
    uint32_t place = 0;  // its index among places_
    std::unique_ptr<ServerTransport> transport;
    std::string remoteAddress;
    std::string host;    // the client's address without the port, for the per-address cap
    std::string input;   // received, not yet taken by the parser or the body reader
    std::string output;  // the answer still to send, from `sent` on
    size_t sent = 0;
    bool closeAfterOutput = false;
    std::function<void(bool handedOver)> onSent;  // the handler's, until the answer went out or never will
    std::atomic<Phase> phase{Phase::idle};
    std::atomic<int64_t> began{0};  // when the phase began
    std::atomic<int64_t> since{0};  // when the phase began or last made progress
    bool active = false;            // a request is in progress on it, counted in active_
    bool ended = false;             // the client has finished sending
    size_t headHeld = 0;            // bytes of an unfinished head counted in headMemory_
    HeadReader headReader;
    RequestHead head;
    const Route* route = nullptr;
    BodyReader body;
  };

  // A connection's entry in the epoll set, which stays (and is reused) after the connection has gone:
  // an event still on its way for a closed connection finds its place and sees by the generation that
  // it is stale, without touching freed memory.
  struct Place {
    // The generation (high half), whether the client has hung up (bit 31) and the events received and
    // not yet served (the bits below). The thread that raises the count from 0 owns the connection until
    // it brings it back to 0; events received meanwhile make the owner serve it once more.
    std::atomic<uint64_t> state{0};
    std::atomic<Connection*> connection{nullptr};
  };
  static constexpr uint64_t kGenerationMask = ~uint64_t{0} << 32;
  // Set once an event said the client hung up: its end may already be in the socket with the last
  // bytes, and no later event will tell, so the owner reads on until it meets it.
  static constexpr uint64_t kHungUp = uint64_t{1} << 31;
  static constexpr uint64_t kCountMask = kHungUp - 1;

  class Writer;

  ~Impl();

  HttpServerLimits limits_;
  std::vector<Route> routes_;
  Route other_{
      "",
      [](const ServerRequest&, ServerResponse& response) { textError(response, 404, "404 page not found"); },
      0};
  std::shared_ptr<TlsServerContext> tls_;
  std::optional<Error> tlsError_;

  int epollFd_ = -1;
  int wakeFd_ = -1;   // readable once the threads are to end
  int nudgeFd_ = -1;  // each write wakes one waiting thread, to serve the connections in the queue
  std::mutex listenMu_;
  int listenFd_ = -1;  // guarded by listenMu_
  std::atomic<int64_t> acceptPausedUntil_{0};

  std::mutex connsMu_;
  std::unordered_map<Connection*, std::unique_ptr<Connection>> conns_;  // guarded by connsMu_
  std::unordered_map<std::string, size_t> perHost_;                     // guarded by connsMu_
  // Blocks of places, made as needed and kept until the server goes.
  std::array<std::atomic<Place*>, engine::kMaxConnections / engine::kPlacesPerBlock> places_{};
  uint32_t placesMade_ = 0;           // guarded by connsMu_
  std::vector<uint32_t> freePlaces_;  // guarded by connsMu_
  // Connections owned by no thread at work: events taken in a batch beyond the first, and connections
  // that gave the others their turn. Any thread serves them before it waits for new events.
  std::mutex readyMu_;
  std::deque<Connection*> ready_;  // guarded by readyMu_
  std::atomic<size_t> readyCount_ = 0;
  std::atomic<size_t> headMemory_ = 0;
  std::atomic<int64_t> lastSweep_{0};

  std::mutex mu_;
  std::condition_variable changed_;
  std::atomic<bool> stopping_ = false;  // written under mu_
  bool started_ = false;                // guarded by mu_
  bool done_ = false;                   // guarded by mu_: the threads have ended after stop()
  bool gaveUp_ = false;                 // guarded by mu_: stop() ran out of time
  bool exiting_ = false;                // guarded by mu_: the threads are to end
  int threads_ = 0;                     // guarded by mu_
  // Every thread started is joined, once it has ended or when the server goes: a thread still ending
  // (its thread-local state, OpenSSL's among it, being freed) must not race the process's exit.
  std::vector<std::thread> threadHandles_;     // guarded by mu_
  std::vector<std::thread::id> endedThreads_;  // guarded by mu_: ended, not joined yet
  std::optional<Error> serveError_;            // guarded by mu_

  int eagerWorkers_ = 2;                      // set by start(): one per core
  int maxWorkers_ = engine::kMaxWorkers;      // set by start()
  std::atomic<bool> monitorRunning_ = false;  // changed under mu_
  std::atomic<bool> monitorIdle_ = false;     // the monitor sleeps until a handler needs it
  std::condition_variable monitorWake_;
  std::atomic<uint64_t> completed_ = 0;  // requests answered, for the monitor to see progress
  std::atomic<int> pollers_ = 0;         // threads waiting for events
  std::atomic<int> streams_ = 0;         // threads running a stream
  std::atomic<int> handlers_ = 0;        // handlers and streams running
  std::atomic<int> active_ = 0;          // requests begun and not yet answered
  std::atomic<bool> abandoned_ = false;  // shutdown no longer waits: no handler may start

  // Lifecycle.
  Result<int> bind(const std::string& host, int port);
  void start();
  bool spawnWorker();
  bool startThread(void (Impl::*loop)());
  void joinThreads(bool endedOnly);
  void keepOnePolling();
  void monitorLoop();
  int workers() const { return threads_ - streams_ - (monitorRunning_ ? 1 : 0); }
  void workerLoop();
  void threadEnded();
  void closeListener();
  void shutdownConnections(bool idleOnly);
  void finish();
  void signalChange() {
    std::lock_guard lock(mu_);
    changed_.notify_all();
  }

  // Connections.
  void acceptConnections();
  // The listening socket is one-shot: re-armed after each round of accepts (listenMu_ held).
  void rearmListener();
  void addConnection(int fd, const sockaddr_storage& address);
  Place& place(uint32_t index) const {
    return places_[index / engine::kPlacesPerBlock].load(
        std::memory_order_acquire)[index % engine::kPlacesPerBlock];
  }
  Connection* claim(uint64_t tag, uint32_t events);
  void putReady(std::span<Connection* const> connections);
  Connection* takeReady();
  enum class Served { waiting, yielded, closed };
  Served serveOwned(Connection& c);
  Served serve(Connection& c, bool hungUp);
  enum class Next { read, send, close };
  Next advance(Connection& c);
  Next runRequest(Connection& c);
  Next answer(Connection& c, std::string bytes, bool close);
  Next refuse(Connection& c, int status, std::string_view message);
  enum class Flush { drained, pending, failed };
  Flush flush(Connection& c);
  bool holdHead(Connection& c, size_t bytes);
  bool writeAll(Connection& c, std::string_view data, bool stream);
  bool peerClosed(Connection& c);
  // Whether work is waiting that no thread will reach while every thread at work is held up.
  bool workWaits() const { return pollers_ == 0 || readyCount_ > 0; }
  // Gets a thread to the waiting work: a waiting one when there is one, else a new one.
  void helpWithWaitingWork();
  // Tells the handler waiting for it whether its answer went out whole (once).
  void settleSent(Connection& c, bool handedOver);
  // True once the connection is gone; false while it lingers for its client to read the answer.
  bool close(Connection& c, bool linger);
  void setPhase(Connection& c, Phase phase) {
    c.phase = phase;
    c.began = c.since = engine::nowMillis();
  }
  void endRequest(Connection& c) {
    if (!c.active) return;
    c.active = false;
    if (--active_ == 0 && stopping_) signalChange();
  }
  void maybeSweep();
  const Route& routeFor(const std::string& path) const {
    for (const Route& route : routes_)
      if (route.path == path) return route;
    return other_;
  }

  // Counts a handler or stream as running; false once shutdown has given up on open requests.
  bool enterHandler() {
    ++handlers_;
    if (!abandoned_) return true;
    leaveHandler();
    return false;
  }
  void leaveHandler() {
    if (--handlers_ == 0 && (stopping_ || abandoned_)) signalChange();
  }
};

}  // namespace korva
