// The inside of HttpServer, shared by the files that make it up: http_server.cpp (the interface,
// threads and shutdown) and server_connections.cpp (accepting, reading, answering).
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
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

inline int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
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
  int wakeFd_ = -1;  // readable once the threads are to end
  std::mutex listenMu_;
  int listenFd_ = -1;  // guarded by listenMu_
  std::atomic<int64_t> acceptPausedUntil_{0};
  char listenTag_ = 0;
  char wakeTag_ = 0;

  std::mutex connsMu_;
  std::unordered_map<Connection*, std::unique_ptr<Connection>> conns_;  // guarded by connsMu_
  std::unordered_map<std::string, size_t> perHost_;                     // guarded by connsMu_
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
  void addConnection(int fd, const sockaddr_storage& address);
  void serve(Connection& c);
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
  void rearm(Connection& c);
  // Puts the connection back behind the others although its next requests are already read.
  void yieldTurn(Connection& c);
  // Tells the handler waiting for it whether its answer went out whole (once).
  void settleSent(Connection& c, bool handedOver);
  void close(Connection& c, bool linger);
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
