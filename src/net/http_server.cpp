// An event-driven HTTP/1.1 server. A small pool of threads waits on one epoll set, where every
// connection is registered once, edge-triggered. A thread that receives events for connections claims
// them (see Place): the first claim makes it the owner, which reads what has arrived, parses it and,
// once a request is whole, runs its handler and writes the answer itself, so a request costs no
// hand-over between threads and no system call besides its read and its write. Events received in one
// batch beyond the first wait in a queue that every thread serves before it waits again. Connections
// that wait for their next request stay parked in the epoll set and cost no thread. A thread that
// starts a handler while work waits that no other thread will reach adds one (up to a bound), so a
// slow handler never holds up the others; a stream keeps its thread while it lives (bounded in number).
#include "net/http_server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "base/system_error.h"
#include "net/server_engine.h"

namespace korva {

using namespace engine;

namespace {

void prepareProcessOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    // A client that leaves mid-answer must fail the write, not kill the process.
    signal(SIGPIPE, SIG_IGN);
    // Clients decide how large a connection's buffers grow (a head may take 1 MiB). A fixed threshold
    // keeps every large buffer in a mapping of its own that goes back to the system when freed; glibc's
    // sliding one would move them into the heap after the first was freed, where they stay.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  });
}

}  // namespace

void textError(ServerResponse& response, int status, std::string_view message) {
  response.status = status;
  response.headers.set("Content-Type", "text/plain; charset=utf-8");
  response.headers.set("X-Content-Type-Options", "nosniff");
  response.body = std::string(message) + "\n";
}

// ---- lifecycle ----

HttpServer::Impl::~Impl() {
  for (auto& [pointer, c] : conns_) ::close(c->fd);
  for (auto& block : places_) delete[] block.load();
  if (listenFd_ >= 0) ::close(listenFd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
  if (nudgeFd_ >= 0) ::close(nudgeFd_);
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
  nudgeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epollFd_ < 0 || wakeFd_ < 0 || nudgeFd_ < 0) {
    int error = errno;
    ::close(fd);
    return failf("listen tcp {}:{}: {}", host, port, errnoText(error));
  }
  epoll_event wake{};
  wake.events = EPOLLIN;  // level-triggered and never read: every waiting thread sees it
  wake.data.u64 = kWakeTag;
  epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &wake);
  epoll_event nudge{};
  nudge.events = EPOLLIN | EPOLLET;  // never read: each write is a new edge, seen by one thread
  nudge.data.u64 = kNudgeTag;
  epoll_ctl(epollFd_, EPOLL_CTL_ADD, nudgeFd_, &nudge);
  epoll_event listen{};
  listen.events = EPOLLIN | EPOLLONESHOT;
  listen.data.u64 = kListenTag;
  epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &listen);
  std::lock_guard lock(listenMu_);
  listenFd_ = fd;
  return boundPort;
}

void HttpServer::Impl::start() {
  eagerWorkers_ = std::max(2, static_cast<int>(std::thread::hardware_concurrency()));
  maxWorkers_ = std::max(kMaxWorkers, 4 * eagerWorkers_);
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
  if (startThread(&Impl::workerLoop)) return true;
  threadEnded();
  return false;
}

// Starts a thread running loop; false when the system cannot start one.
bool HttpServer::Impl::startThread(void (Impl::*loop)()) {
  joinThreads(true);
  try {
    std::thread thread([self = shared_from_this(), loop] {
      ((*self).*loop)();
      std::lock_guard lock(self->mu_);
      self->endedThreads_.push_back(std::this_thread::get_id());
    });
    std::lock_guard lock(mu_);
    threadHandles_.push_back(std::move(thread));
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// Joins the threads that have ended (all of them with endedOnly false, once they were told to end).
// Never called by a thread that would be joined: a thread counts as ended only once its loop returned.
void HttpServer::Impl::joinThreads(bool endedOnly) {
  std::vector<std::thread> joining;
  {
    std::lock_guard lock(mu_);
    std::erase_if(threadHandles_, [&](std::thread& thread) {
      if (endedOnly && std::ranges::find(endedThreads_, thread.get_id()) == endedThreads_.end()) return false;
      std::erase(endedThreads_, thread.get_id());
      joining.push_back(std::move(thread));
      return true;
    });
  }
  for (auto& thread : joining) thread.join();
}

// Called once this thread counts as running a handler, which may take its time: when no other thread
// waits for events, or connections wait in the queue, another thread is got to them (up to the bound).
void HttpServer::Impl::keepOnePolling() {
  if (!workWaits()) return;
  // A watching monitor adds a thread by itself if this one is held up: under load every request comes
  // here, and taking the lock each time would make the threads queue for it. (The monitor reads the
  // handler count after saying it sleeps, and this thread counted itself before reading that.)
  if (monitorRunning_ && !monitorIdle_) return;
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
  if (!startThread(&Impl::monitorLoop)) {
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
      monitorWake_.wait(lock, [&] { return exiting_ || (handlers_ - streams_ > 0 && workWaits()); });
      monitorIdle_ = false;
      quietTicks = 0;
      seen = completed_;
    }
    monitorWake_.wait_for(lock, kStallCheck, [&] { return exiting_; });
    uint64_t now = completed_;
    // Streams hold their own threads and are not waited on here.
    bool busy = handlers_ - streams_ > 0;
    bool stuck = busy && workWaits() && now == seen;
    quietTicks = busy ? 0 : quietTicks + 1;
    seen = now;
    if (stuck && !exiting_ && (pollers_ > 0 || workers() < maxWorkers_)) {
      lock.unlock();
      helpWithWaitingWork();
      lock.lock();
    }
  }
  monitorRunning_ = false;
  --threads_;
  changed_.notify_all();
}

void HttpServer::Impl::helpWithWaitingWork() {
  if (pollers_ > 0) {
    uint64_t one = 1;
    (void)!::write(nudgeFd_, &one, sizeof one);
  } else {
    spawnWorker();
  }
}

void HttpServer::Impl::threadEnded() {
  std::lock_guard lock(mu_);
  --threads_;
  changed_.notify_all();
}

void HttpServer::Impl::workerLoop() {
  std::array<epoll_event, kEventBatch> events;
  std::vector<Connection*> claimed;
  claimed.reserve(kEventBatch);
  // After a connection gave the others their turn, new events are taken in before the queue is served.
  bool pollFirst = false;
  for (;;) {
    if (!pollFirst) {
      if (Connection* c = takeReady()) {
        pollFirst = serveOwned(*c) == Served::yielded;
        maybeSweep();
        continue;
      }
    }
    int64_t paused = acceptPausedUntil_;
    int timeout = pollFirst || readyCount_ > 0 ? 0
                  : paused                     ? 100
                                               : static_cast<int>(millis(kSweepInterval)) * 4;
    pollFirst = false;
    ++pollers_;
    int n = epoll_wait(epollFd_, events.data(), kEventBatch, timeout);
    --pollers_;
    if (paused && nowMillis() >= paused && acceptPausedUntil_.exchange(0) != 0) {
      std::lock_guard lock(listenMu_);
      if (listenFd_ >= 0) rearmListener();
    }
    maybeSweep();
    bool exit = false;
    for (int i = 0; i < n; ++i) {
      uint64_t tag = events[i].data.u64;
      if (tag == kWakeTag) {
        exit = true;
      } else if (tag == kListenTag) {
        acceptConnections();
      } else if (tag == kNudgeTag) {
        continue;  // the queue is served next
      } else if (Connection* c = claim(tag, events[i].events)) {
        claimed.push_back(c);
      }
    }
    if (exit) break;
    if (n <= 0 && readyCount_ == 0) {
      // Nothing to do for a while: a thread beyond the minimum ends.
      std::lock_guard lock(mu_);
      if (exiting_) break;
      if (n == 0 && timeout > 0 && workers() > kMinWorkers) {
        --threads_;
        changed_.notify_all();
        return;
      }
      continue;
    }
    if (claimed.empty()) continue;
    putReady(std::span(claimed).subspan(1));
    pollFirst = serveOwned(*claimed.front()) == Served::yielded;
    claimed.clear();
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
  // A thread lets go of the shared state just after it stops counting itself, and then still frees its
  // thread-local state. Join them all, so that the state (connections, TLS context, routes) is freed
  // here and no thread is still ending while the process exits and its libraries clean up.
  impl_->joinThreads(false);
}

void HttpServer::handle(std::string path, ServerHandler handler, size_t bodyLimit) {
  impl_->routes_.push_back({std::move(path), std::move(handler), bodyLimit});
}

void HttpServer::setLimits(const HttpServerLimits& limits) { impl_->limits_ = limits; }

void HttpServer::handleOther(ServerHandler handler, size_t bodyLimit) {
  impl_->other_ = {"", std::move(handler), bodyLimit};
}

Result<int> HttpServer::bind(const std::string& host, int port) {
  prepareProcessOnce();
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
