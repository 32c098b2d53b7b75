// An event-driven HTTP/1.1 server. A small pool of threads waits on one epoll set: whichever thread
// is woken for a connection reads what has arrived, parses it and, once a request is whole, runs its
// handler and writes the answer itself, so a request costs no hand-over between threads. Connections
// that wait for their next request stay parked in the epoll set and cost no thread. A thread that
// starts a handler while no other thread is waiting for events adds one (up to a bound), so a slow
// handler never holds up the others; a stream keeps its thread while it lives (bounded in number).
#include "net/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/system_error.h"
#include "net/request_head.h"
#include "net/server_transport.h"

namespace korva {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kListenBacklog = 1024;
// A connection waiting for its next request is closed after this long.
constexpr auto kIdleTimeout = 60s;
// From the first byte of a request to the end of its head.
constexpr auto kHeadTimeout = 10s;
// A body that stops arriving for this long is handed to the handler as incomplete.
constexpr auto kBodyStall = 5s;
// A client that takes none of its answer for this long is given up on.
constexpr auto kWriteStall = 10s;
// After the last answer on a connection, how long the client gets to read it before the close.
constexpr auto kLinger = 1s;
constexpr auto kSweepInterval = 250ms;
// Threads waiting for events or running handlers; streams have their own bound. Up to one per core
// is started as soon as none is left waiting for events; more only once the running handlers have
// made no progress for kStallCheck (they wait on something), so quick handlers never pile up threads
// that only compete for the cores.
constexpr int kMinWorkers = 1;
constexpr int kMaxWorkers = 16;
constexpr auto kStallCheck = 5ms;
constexpr int kMaxStreams = 256;
constexpr size_t kMaxConnections = 16384;
constexpr size_t kReadChunk = 16384;

int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

template <typename Duration>
int64_t millis(Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

std::string addressText(const sockaddr_storage& address) {
  char host[INET6_ADDRSTRLEN] = "";
  int port = 0;
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    inet_ntop(AF_INET6, &v6.sin6_addr, host, sizeof host);
    port = ntohs(v6.sin6_port);
    return fmt::format("[{}]:{}", host, port);
  }
  const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
  inet_ntop(AF_INET, &v4.sin_addr, host, sizeof host);
  port = ntohs(v4.sin_port);
  return fmt::format("{}:{}", host, port);
}

bool isBodiless(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

void ignoreSigpipeOnce() {
  // A client that leaves mid-answer must fail the write, not kill the process.
  static std::once_flag once;
  std::call_once(once, [] { signal(SIGPIPE, SIG_IGN); });
}

}  // namespace

void textError(ServerResponse& response, int status, std::string_view message) {
  response.status = status;
  response.headers.set("Content-Type", "text/plain; charset=utf-8");
  response.headers.set("X-Content-Type-Options", "nosniff");
  response.body = std::string(message) + "\n";
}

class HttpServer::Impl : public std::enable_shared_from_this<HttpServer::Impl> {
 public:
  struct Route {
    std::string path;
    ServerHandler handler;
    size_t bodyLimit;
  };

  // Where a connection is between its requests. Read by the sweep, written by the connection's owner.
  enum class Phase { idle, head, body, busy, closing };

  struct Connection {
    int fd = -1;
    std::unique_ptr<ServerTransport> transport;
    std::string remoteAddress;
    std::string input;  // received, not yet taken by the parser or the body reader
    std::atomic<Phase> phase{Phase::idle};
    std::atomic<int64_t> since{0};  // when the phase began (for a body: when bytes last arrived)
    bool active = false;            // a request is in progress on it, counted in active_
    bool ended = false;             // the client has finished sending
    RequestHead head;
    const Route* route = nullptr;
    BodyReader body;
  };

  class Writer;

  ~Impl();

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
  std::atomic<int64_t> lastSweep_{0};

  std::mutex mu_;
  std::condition_variable changed_;
  std::atomic<bool> stopping_ = false;  // written under mu_
  bool started_ = false;                // guarded by mu_
  bool done_ = false;                   // guarded by mu_: the threads have ended after stop()
  bool gaveUp_ = false;                 // guarded by mu_: stop() ran out of time
  bool exiting_ = false;                // guarded by mu_: the threads are to end
  int threads_ = 0;                     // guarded by mu_
  std::optional<Error> serveError_;     // guarded by mu_

  int eagerWorkers_ = 2;
  bool monitorRunning_ = false;            // guarded by mu_
  std::atomic<bool> monitorIdle_ = false;  // the monitor sleeps until a handler needs it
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
  enum class Next { read, close };
  Next advance(Connection& c);
  Next runRequest(Connection& c, bool bodyComplete);
  bool writeAll(Connection& c, std::string_view data, bool stream);
  void rearm(Connection& c);
  void close(Connection& c, bool linger);
  void setPhase(Connection& c, Phase phase) {
    c.phase = phase;
    c.since = nowMillis();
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

namespace {

// The head of an answer: status line, the handler's fields, the framing and the connection's fate.
std::string responseHead(const ServerResponse& response, bool chunked, size_t length, bool withLength,
                         bool close, bool http10KeepAlive) {
  std::string_view text = statusText(response.status);
  std::string head = text.empty()
                         ? fmt::format("HTTP/1.1 {} status code {}\r\n", response.status, response.status)
                         : fmt::format("HTTP/1.1 {} {}\r\n", response.status, text);
  bool hasType = false;
  for (const auto& [name, value] : response.headers.fields()) {
    if (HttpHeaders::sameName(name, "Content-Length") || HttpHeaders::sameName(name, "Transfer-Encoding") ||
        HttpHeaders::sameName(name, "Connection"))
      continue;
    hasType = hasType || HttpHeaders::sameName(name, "Content-Type");
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  if (!hasType && !response.stream && !response.body.empty() && !isBodiless(response.status))
    head += "Content-Type: text/plain; charset=utf-8\r\n";
  if (chunked) head += "Transfer-Encoding: chunked\r\n";
  if (withLength) head += fmt::format("Content-Length: {}\r\n", length);
  if (close) {
    head += "Connection: close\r\n";
  } else if (http10KeepAlive) {
    head += "Connection: keep-alive\r\n";
  }
  head += "\r\n";
  return head;
}

bool asksToClose(const ServerResponse& response) {
  for (const std::string& value : response.headers.values("Connection"))
    if (value.find("close") != std::string::npos) return true;
  return false;
}

}  // namespace

// Sends a stream's pieces as chunks (or raw, to an HTTP/1.0 client, which reads to the close).
class HttpServer::Impl::Writer : public StreamWriter {
 public:
  Writer(Impl& server, Connection& c, bool chunked) : server_(server), c_(c), chunked_(chunked) {}
  bool write(std::string_view bytes) override {
    if (!open_ || server_.stopping_) return false;
    if (bytes.empty()) return true;
    std::string piece = chunked_ ? fmt::format("{:x}\r\n{}\r\n", bytes.size(), bytes) : std::string(bytes);
    open_ = server_.writeAll(c_, piece, true);
    return open_;
  }
  bool pause(std::chrono::milliseconds duration) override {
    std::unique_lock lock(server_.mu_);
    return !server_.changed_.wait_for(lock, duration, [&] { return server_.stopping_.load(); });
  }
  bool stopping() const override { return server_.stopping_; }
  bool clientGone() const override {
    if (!open_) return true;
    pollfd p{c_.fd, POLLIN | POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
  }
  // Ends the stream's body; false when the connection cannot carry another request.
  bool finish() {
    if (!open_) return false;
    if (chunked_) open_ = server_.writeAll(c_, "0\r\n\r\n", false);
    return open_ && chunked_;
  }

 private:
  Impl& server_;
  Connection& c_;
  bool chunked_;
  bool open_ = true;
};

// ---- lifecycle ----

HttpServer::Impl::~Impl() {
  for (auto& [pointer, c] : conns_) ::close(c->fd);
  if (listenFd_ >= 0) ::close(listenFd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
  if (epollFd_ >= 0) ::close(epollFd_);
}

Result<int> HttpServer::Impl::bind(const std::string& host, int port) {
  if (port < 0 || port > 65535) return failf("listen tcp: address {}: invalid port", port);
  if (tlsError_) return failf("listen tcp {}:{}: {}", host, port, tlsError_->message());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  if (int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found); rc != 0)
    return failf("listen tcp {}:{}: {}", host, port, gai_strerror(rc));
  int fd = -1;
  int lastErrno = 0;
  for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      lastErrno = errno;
      continue;
    }
    // SO_REUSEADDR alone: a second daemon on a busy port is told so instead of sharing it.
    int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, kListenBacklog) != 0) {
      lastErrno = errno;
      ::close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  if (fd < 0)
    return failf("listen tcp {}:{}: bind: {}", host, port, errnoText(lastErrno ? lastErrno : EINVAL));
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
  int boundPort = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(bound).sin6_port
                                                    : reinterpret_cast<sockaddr_in&>(bound).sin_port);

  epollFd_ = epoll_create1(EPOLL_CLOEXEC);
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epollFd_ < 0 || wakeFd_ < 0) {
    int error = errno;
    ::close(fd);
    return failf("listen tcp {}:{}: {}", host, port, errnoText(error));
  }
  epoll_event wake{};
  wake.events = EPOLLIN;  // level-triggered and never read: every waiting thread sees it
  wake.data.ptr = &wakeTag_;
  epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &wake);
  epoll_event listen{};
  listen.events = EPOLLIN | EPOLLONESHOT;
  listen.data.ptr = &listenTag_;
  epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &listen);
  std::lock_guard lock(listenMu_);
  listenFd_ = fd;
  return boundPort;
}

void HttpServer::Impl::start() {
  eagerWorkers_ = std::max(2, static_cast<int>(std::thread::hardware_concurrency()));
  {
    std::lock_guard lock(mu_);
    started_ = true;
    if (stopping_) {
      done_ = true;
      changed_.notify_all();
      return;
    }
    if (epollFd_ < 0) {
      serveError_ = errorf("accepting connections failed: not listening");
      done_ = true;
      changed_.notify_all();
      return;
    }
  }
  if (!spawnWorker()) {
    std::lock_guard lock(mu_);
    serveError_ = errorf("accepting connections failed: cannot start a thread");
    done_ = true;
    changed_.notify_all();
  }
}

bool HttpServer::Impl::spawnWorker() {
  {
    std::lock_guard lock(mu_);
    if (exiting_) return false;
    ++threads_;
  }
  try {
    std::thread([self = shared_from_this()] { self->workerLoop(); }).detach();
    return true;
  } catch (const std::system_error&) {
    threadEnded();
    return false;
  }
}

// Called before this thread runs a handler, which may take its time: when no other thread waits
// for events, one more is started (up to the bound).
void HttpServer::Impl::keepOnePolling() {
  if (pollers_ > 0) return;
  bool startMonitor = false;
  {
    std::lock_guard lock(mu_);
    if (workers() >= eagerWorkers_) {
      if (monitorRunning_ || exiting_) {
        if (monitorIdle_) monitorWake_.notify_one();
        return;
      }
      monitorRunning_ = startMonitor = true;
      ++threads_;
    }
  }
  if (!startMonitor) {
    spawnWorker();
    return;
  }
  try {
    std::thread([self = shared_from_this()] { self->monitorLoop(); }).detach();
  } catch (const std::system_error&) {
    std::lock_guard lock(mu_);
    monitorRunning_ = false;
    --threads_;
    changed_.notify_all();
  }
}

// Adds a thread while handlers run, no thread waits for events, and no request has been answered
// for a while. Sleeps while the server is quiet.
void HttpServer::Impl::monitorLoop() {
  std::unique_lock lock(mu_);
  uint64_t seen = completed_;
  int quietTicks = 0;
  while (!exiting_) {
    if (quietTicks > 200) {
      monitorIdle_ = true;
      monitorWake_.wait(lock, [&] { return exiting_ || (handlers_ - streams_ > 0 && pollers_ == 0); });
      monitorIdle_ = false;
      quietTicks = 0;
      seen = completed_;
    }
    monitorWake_.wait_for(lock, kStallCheck, [&] { return exiting_; });
    uint64_t now = completed_;
    // Streams hold their own threads and are not waited on here.
    bool busy = handlers_ - streams_ > 0;
    bool stuck = busy && pollers_ == 0 && now == seen;
    quietTicks = busy ? 0 : quietTicks + 1;
    seen = now;
    if (stuck && workers() < kMaxWorkers && !exiting_) {
      lock.unlock();
      spawnWorker();
      lock.lock();
    }
  }
  monitorRunning_ = false;
  --threads_;
  changed_.notify_all();
}

void HttpServer::Impl::threadEnded() {
  std::lock_guard lock(mu_);
  --threads_;
  changed_.notify_all();
}

void HttpServer::Impl::workerLoop() {
  for (;;) {
    int64_t paused = acceptPausedUntil_;
    int timeout = paused ? 100 : static_cast<int>(millis(kSweepInterval)) * 4;
    ++pollers_;
    epoll_event event{};
    int n = epoll_wait(epollFd_, &event, 1, timeout);
    --pollers_;
    if (paused && nowMillis() >= paused && acceptPausedUntil_.exchange(0) != 0) {
      std::lock_guard lock(listenMu_);
      epoll_event listen{};
      listen.events = EPOLLIN | EPOLLONESHOT;
      listen.data.ptr = &listenTag_;
      if (listenFd_ >= 0) epoll_ctl(epollFd_, EPOLL_CTL_MOD, listenFd_, &listen);
    }
    maybeSweep();
    if (n == 1 && event.data.ptr == &wakeTag_) break;
    if (n <= 0) {
      // Nothing to do for a while: a thread beyond the minimum ends.
      std::lock_guard lock(mu_);
      if (exiting_) break;
      if (n == 0 && workers() > kMinWorkers) {
        --threads_;
        changed_.notify_all();
        return;
      }
      continue;
    }
    if (event.data.ptr == &listenTag_) {
      acceptConnections();
    } else {
      serve(*static_cast<Connection*>(event.data.ptr));
    }
  }
  threadEnded();
}

void HttpServer::Impl::closeListener() {
  std::lock_guard lock(listenMu_);
  if (listenFd_ < 0) return;
  epoll_ctl(epollFd_, EPOLL_CTL_DEL, listenFd_, nullptr);
  ::close(listenFd_);
  listenFd_ = -1;
}

// Closes idle connections (all but those in a handler, with idleOnly false). The owner of each sees
// the end of the stream and closes it.
void HttpServer::Impl::shutdownConnections(bool idleOnly) {
  std::lock_guard lock(connsMu_);
  for (auto& [pointer, c] : conns_) {
    Phase phase = c->phase;
    if (phase == Phase::idle || phase == Phase::closing || (!idleOnly && phase != Phase::busy))
      ::shutdown(c->fd, SHUT_RDWR);
  }
}

// Ends the threads; connections still open close with the server.
void HttpServer::Impl::finish() {
  std::unique_lock lock(mu_);
  exiting_ = true;
  monitorWake_.notify_all();
  uint64_t one = 1;
  if (wakeFd_ >= 0) (void)!::write(wakeFd_, &one, sizeof one);
  changed_.wait(lock, [&] { return threads_ == 0; });
  done_ = true;
  changed_.notify_all();
}

// ---- connections ----

void HttpServer::Impl::acceptConnections() {
  std::lock_guard lock(listenMu_);
  if (listenFd_ < 0) return;
  for (int i = 0; i < 64; ++i) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    int fd = accept4(listenFd_, reinterpret_cast<sockaddr*>(&address), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      addConnection(fd, address);
      continue;
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      // Out of descriptors or memory: try again shortly rather than spin.
      acceptPausedUntil_ = nowMillis() + 100;
      return;
    }
    std::lock_guard stateLock(mu_);
    serveError_ = errorf("accepting connections failed: {}", errnoText(errno));
    done_ = true;
    changed_.notify_all();
    return;
  }
  epoll_event listen{};
  listen.events = EPOLLIN | EPOLLONESHOT;
  listen.data.ptr = &listenTag_;
  epoll_ctl(epollFd_, EPOLL_CTL_MOD, listenFd_, &listen);
}

void HttpServer::Impl::addConnection(int fd, const sockaddr_storage& address) {
  // Without it every keep-alive answer waits on Nagle and delayed ACKs (~40 ms).
  int yes = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  auto c = std::make_unique<Connection>();
  c->fd = fd;
  c->transport = tls_ ? tls_->wrap(fd) : plainTransport(fd);
  c->remoteAddress = addressText(address);
  c->since = nowMillis();
  Connection* raw = c.get();
  {
    std::lock_guard lock(connsMu_);
    if (!c->transport || conns_.size() >= kMaxConnections || stopping_) {
      ::close(fd);
      return;
    }
    conns_.emplace(raw, std::move(c));
  }
  epoll_event event{};
  event.events = EPOLLIN | EPOLLONESHOT;
  event.data.ptr = raw;
  if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &event) != 0) {
    std::lock_guard lock(connsMu_);
    ::close(fd);
    conns_.erase(raw);
  }
}

void HttpServer::Impl::rearm(Connection& c) {
  epoll_event event{};
  event.events = EPOLLONESHOT | (c.transport->waitingFor() == POLLOUT ? EPOLLOUT : EPOLLIN);
  event.data.ptr = &c;
  epoll_ctl(epollFd_, EPOLL_CTL_MOD, c.fd, &event);
}

void HttpServer::Impl::close(Connection& c, bool linger) {
  endRequest(c);
  if (linger && !c.ended) {
    // Closing with unread input would reset the connection and could destroy the answer on its way:
    // end the writing side and read what the client still sends until it closes.
    c.transport->closeWrite();
    c.input.clear();
    setPhase(c, Phase::closing);
    rearm(c);
    return;
  }
  std::lock_guard lock(connsMu_);
  epoll_ctl(epollFd_, EPOLL_CTL_DEL, c.fd, nullptr);
  ::close(c.fd);
  conns_.erase(&c);
}

// Runs for a connection whose event this thread received; it owns the connection until it re-arms
// or closes it.
void HttpServer::Impl::serve(Connection& c) {
  thread_local std::vector<char> buffer(kReadChunk);
  bool mayHaveMore = true;
  for (;;) {
    if (c.phase == Phase::closing) {
      ssize_t n = c.transport->read(buffer.data(), buffer.size());
      if (n == ServerTransport::kWouldBlock) return rearm(c);
      if (n <= 0) {
        c.ended = true;
        return close(c, false);
      }
      continue;
    }
    if (advance(c) == Next::close) return close(c, true);
    if (c.ended) return close(c, false);
    if (!mayHaveMore) return rearm(c);
    ssize_t n = c.transport->read(buffer.data(), buffer.size());
    if (n > 0) {
      c.input.append(buffer.data(), static_cast<size_t>(n));
      if (c.phase == Phase::body) c.since = nowMillis();
      mayHaveMore = static_cast<size_t>(n) == buffer.size() || c.transport->buffered();
    } else if (n == ServerTransport::kWouldBlock) {
      mayHaveMore = false;
      if (c.input.empty() && c.phase == Phase::idle && c.input.capacity() > kReadChunk)
        c.input.shrink_to_fit();
      return rearm(c);
    } else {
      c.ended = true;
      if (n == ServerTransport::kFailed) c.input.clear();
    }
  }
}

HttpServer::Impl::Next HttpServer::Impl::advance(Connection& c) {
  for (;;) {
    switch (c.phase.load()) {
      case Phase::idle:
        if (c.input.empty()) return Next::read;
        if (stopping_) return Next::close;
        c.active = true;
        ++active_;
        setPhase(c, Phase::head);
        [[fallthrough]];
      case Phase::head: {
        HeadParse parse = parseRequestHead(c.input);
        if (parse.outcome == HeadParse::Outcome::incomplete) {
          if (c.ended) return Next::close;
          return Next::read;
        }
        if (parse.outcome == HeadParse::Outcome::rejected) {
          writeAll(c, parse.answer, false);
          return Next::close;
        }
        c.input.erase(0, parse.consumed);
        c.head = std::move(parse.head);
        c.route = &routeFor(c.head.path);
        c.body = BodyReader(c.head, c.route->bodyLimit);
        if (c.body.done()) {
          if (runRequest(c, true) == Next::close) return Next::close;
          continue;
        }
        // The client waits for this before sending a large body.
        if (c.head.expectContinue && c.input.empty() && !writeAll(c, "HTTP/1.1 100 Continue\r\n\r\n", false))
          return Next::close;
        setPhase(c, Phase::body);
        [[fallthrough]];
      }
      case Phase::body: {
        size_t used = c.body.feed(c.input);
        c.input.erase(0, used);
        if (c.body.broken()) {
          // The framing is lost: the connection cannot carry another request.
          runRequest(c, false);
          return Next::close;
        }
        if (!c.body.done()) {
          if (!c.ended) return Next::read;
          runRequest(c, false);
          return Next::close;
        }
        if (runRequest(c, true) == Next::close) return Next::close;
        continue;
      }
      case Phase::busy:
      case Phase::closing:
        return Next::close;
    }
  }
}

HttpServer::Impl::Next HttpServer::Impl::runRequest(Connection& c, bool bodyComplete) {
  setPhase(c, Phase::busy);
  RequestHead& head = c.head;
  ServerRequest request;
  request.method = std::move(head.method);
  request.path = std::move(head.path);
  request.rawPath = std::move(head.rawPath);
  request.rawQuery = std::move(head.rawQuery);
  if (!request.rawQuery.empty()) request.query = parseQuery(request.rawQuery).value_or(QueryValues{});
  request.headers = std::move(head.headers);
  request.body = std::move(c.body.body());
  request.bodyComplete = bodyComplete;
  request.remoteAddress = c.remoteAddress;
  bool isHead = request.method == "HEAD";

  ServerResponse response;
  keepOnePolling();
  bool entered = enterHandler();
  if (!entered) {
    textError(response, 503, "server shutting down");
  } else {
    try {
      c.route->handler(request, response);
    } catch (...) {
      response = ServerResponse{};
      textError(response, 500, "internal server error");
    }
  }
  bool close = !entered || !head.keepAlive || !bodyComplete || stopping_ || asksToClose(response);
  bool streamRefused = false;
  if (response.stream && !isHead) {
    if (++streams_ > kMaxStreams) {
      --streams_;
      streamRefused = true;
      response = ServerResponse{};
      textError(response, 503, "server busy");
      close = true;
    }
  }
  Next next = close ? Next::close : Next::read;
  if (response.stream && !streamRefused) {
    bool chunked = !head.http10;
    if (isHead) {
      writeAll(c, responseHead(response, chunked, 0, false, close, head.http10 && !close), false);
    } else {
      // This thread serves the stream until it ends; another one waits for events meanwhile.
      if (pollers_ == 0) spawnWorker();
      if (!chunked) close = true;
      if (writeAll(c, responseHead(response, chunked, 0, false, close, false), false)) {
        Writer writer(*this, c, chunked);
        response.stream(writer);
        if (!writer.finish()) close = true;
      } else {
        close = true;
      }
      --streams_;
      next = close || stopping_ ? Next::close : Next::read;
    }
  } else {
    bool withBody = !isBodiless(response.status);
    std::string out =
        responseHead(response, false, response.body.size(), withBody, close, head.http10 && !close);
    if (withBody && !isHead) out += response.body;
    if (!writeAll(c, out, false)) next = Next::close;
  }
  if (entered) leaveHandler();
  ++completed_;
  head = RequestHead{};
  c.body = BodyReader{};
  endRequest(c);
  if (next == Next::read) setPhase(c, Phase::idle);
  return next;
}

// Writes everything, waiting while the client is slow to take it; false once the client has gone,
// stalls too long, or (for a stream) the server is stopping or gave up.
bool HttpServer::Impl::writeAll(Connection& c, std::string_view data, bool stream) {
  auto deadline = Clock::now() + kWriteStall;
  while (!data.empty()) {
    ssize_t n = c.transport->write(data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      deadline = Clock::now() + kWriteStall;
      continue;
    }
    if (n == ServerTransport::kFailed || abandoned_ || (stream && stopping_) || Clock::now() >= deadline)
      return false;
    pollfd p{c.fd, static_cast<short>(c.transport->waitingFor() == POLLIN ? POLLIN : POLLOUT), 0};
    ::poll(&p, 1, 100);
  }
  return true;
}

// Closes connections whose time ran out: idle too long, a head that never ends, a body that stopped
// arriving (handed to its handler as incomplete), a closing client that does not close.
void HttpServer::Impl::maybeSweep() {
  int64_t now = nowMillis();
  int64_t last = lastSweep_;
  if (now - last < millis(kSweepInterval) || !lastSweep_.compare_exchange_strong(last, now)) return;
  bool abandoned = abandoned_;
  std::lock_guard lock(connsMu_);
  for (auto& [pointer, c] : conns_) {
    int64_t age = now - c->since;
    switch (c->phase.load()) {
      case Phase::idle:
        if (age > millis(kIdleTimeout) || abandoned) ::shutdown(c->fd, SHUT_RDWR);
        break;
      case Phase::head:
        if (age > millis(kHeadTimeout) || abandoned) ::shutdown(c->fd, SHUT_RDWR);
        break;
      case Phase::body:
        if (abandoned) {
          ::shutdown(c->fd, SHUT_RDWR);
        } else if (age > millis(kBodyStall)) {
          ::shutdown(c->fd, SHUT_RD);
        }
        break;
      case Phase::closing:
        if (age > millis(kLinger)) ::shutdown(c->fd, SHUT_RDWR);
        break;
      case Phase::busy:
        break;
    }
  }
}

// ---- the interface ----

HttpServer::HttpServer() : impl_(std::make_shared<Impl>()) {}

HttpServer::HttpServer(HttpServerTls tls) : impl_(std::make_shared<Impl>()) {
  auto context = TlsServerContext::load(tls.certificateFile, tls.privateKeyFile);
  if (context) {
    impl_->tls_ = *context;
  } else {
    impl_->tlsError_ = context.error();
  }
}

HttpServer::~HttpServer() {
  {
    std::lock_guard lock(impl_->mu_);
    impl_->stopping_ = true;
    impl_->changed_.notify_all();
  }
  impl_->closeListener();
  // Connections that are idle or still sending a request are not waited for; the handlers already
  // running are the program's own work and are.
  impl_->abandoned_ = true;
  impl_->shutdownConnections(false);
  {
    std::unique_lock lock(impl_->mu_);
    impl_->changed_.wait(lock, [&] { return impl_->handlers_ == 0; });
  }
  impl_->finish();
}

void HttpServer::handle(std::string path, ServerHandler handler, size_t bodyLimit) {
  impl_->routes_.push_back({std::move(path), std::move(handler), bodyLimit});
}

void HttpServer::handleOther(ServerHandler handler, size_t bodyLimit) {
  impl_->other_ = {"", std::move(handler), bodyLimit};
}

Result<int> HttpServer::bind(const std::string& host, int port) {
  ignoreSigpipeOnce();
  return impl_->bind(host, port);
}

void HttpServer::start() { impl_->start(); }

Status HttpServer::wait() {
  std::unique_lock lock(impl_->mu_);
  impl_->changed_.wait(
      lock, [&] { return impl_->done_ || impl_->gaveUp_ || (impl_->stopping_ && !impl_->started_); });
  if (impl_->serveError_) return fail(*impl_->serveError_);
  return {};
}

Status HttpServer::stop(std::chrono::milliseconds limit) {
  {
    std::lock_guard lock(impl_->mu_);
    impl_->stopping_ = true;
    impl_->changed_.notify_all();
  }
  impl_->closeListener();
  {
    std::lock_guard lock(impl_->mu_);
    if (!impl_->started_) return {};
  }
  impl_->shutdownConnections(true);
  {
    std::unique_lock lock(impl_->mu_);
    if (!impl_->changed_.wait_for(lock, limit, [&] { return impl_->active_ == 0; })) {
      impl_->gaveUp_ = true;
      impl_->changed_.notify_all();
      lock.unlock();
      // From now on connections still open are not waited for, and no new handler starts.
      impl_->abandoned_ = true;
      impl_->shutdownConnections(false);
      return failf("shutting down: requests still open after {}ms", limit.count());
    }
  }
  impl_->shutdownConnections(false);
  impl_->finish();
  return {};
}

}  // namespace korva
