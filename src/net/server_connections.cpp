// Serving connections: accepting them, reading and parsing requests, running handlers, writing answers
// and streams, and closing connections whose time ran out.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/system_error.h"
#include "net/server_engine.h"
#include "net/status_text.h"

namespace korva {

using namespace engine;

namespace {

std::string addressText(const sockaddr_storage& address) {
  char host[INET6_ADDRSTRLEN] = "";
  int port = 0;
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
      // An IPv4 client of a dual-stack socket is shown as IPv4, as Go shows it.
      inet_ntop(AF_INET, v6.sin6_addr.s6_addr + 12, host, sizeof host);
      return fmt::format("{}:{}", host, ntohs(v6.sin6_port));
    }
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
  rearmListener();
}

void HttpServer::Impl::rearmListener() {
  epoll_event listen{};
  listen.events = EPOLLIN | EPOLLONESHOT;
  listen.data.u64 = kListenTag;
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
  c->host = c->remoteAddress.substr(0, c->remoteAddress.rfind(':'));
  c->since = nowMillis();
  Connection* raw = c.get();
  epoll_event event{};
  // Registered once for good: edge-triggered, so no event has to be asked for again (see serve).
  event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  {
    std::lock_guard lock(connsMu_);
    size_t& fromHost = perHost_[c->host];
    if (!c->transport || conns_.size() >= kMaxConnections || fromHost >= limits_.connectionsPerAddress ||
        stopping_) {
      if (fromHost == 0) perHost_.erase(c->host);
      ::close(fd);
      return;
    }
    ++fromHost;
    if (freePlaces_.empty()) {
      if (placesMade_ % kPlacesPerBlock == 0)
        places_[placesMade_ / kPlacesPerBlock].store(new Place[kPlacesPerBlock], std::memory_order_release);
      freePlaces_.push_back(placesMade_++);
    }
    raw->place = freePlaces_.back();
    freePlaces_.pop_back();
    Place& p = place(raw->place);
    p.connection.store(raw, std::memory_order_release);
    event.data.u64 = uint64_t{raw->place} << 32 | p.state.load() >> 32;
    conns_.emplace(raw, std::move(c));
  }
  if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &event) != 0) close(*raw, false);
}

// Counts an event for a connection; returns the connection when this thread now owns it.
HttpServer::Impl::Connection* HttpServer::Impl::claim(uint64_t tag, uint32_t events) {
  Place& p = place(static_cast<uint32_t>(tag >> 32));
  uint64_t generation = tag & ~kGenerationMask;
  uint64_t hungUp = events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR) ? kHungUp : 0;
  uint64_t state = p.state.load(std::memory_order_acquire);
  do {
    if (state >> 32 != generation) return nullptr;  // for a connection that has gone
  } while (!p.state.compare_exchange_weak(state, (state + 1) | hungUp, std::memory_order_acq_rel));
  if ((state & kCountMask) != 0) return nullptr;  // its owner serves it again
  return p.connection.load(std::memory_order_acquire);
}

void HttpServer::Impl::putReady(std::span<Connection* const> connections) {
  if (connections.empty()) return;
  std::lock_guard lock(readyMu_);
  ready_.insert(ready_.end(), connections.begin(), connections.end());
  readyCount_ = ready_.size();
}

HttpServer::Impl::Connection* HttpServer::Impl::takeReady() {
  if (readyCount_ == 0) return nullptr;
  std::lock_guard lock(readyMu_);
  if (ready_.empty()) return nullptr;
  Connection* c = ready_.front();
  ready_.pop_front();
  readyCount_ = ready_.size();
  return c;
}

// Serves a connection this thread owns until it waits for its client, then gives it up, unless events
// came in meanwhile: those are served too, since nobody else will.
HttpServer::Impl::Served HttpServer::Impl::serveOwned(Connection& c) {
  Place& p = place(c.place);
  for (;;) {
    // From here on, every new event shows in the count: what arrived before is read below.
    uint64_t state = p.state.load(std::memory_order_acquire);
    uint64_t serving = 0;
    do {
      serving = (state & ~kCountMask) | 1;
    } while (!p.state.compare_exchange_weak(state, serving, std::memory_order_acq_rel));
    Served served = serve(c, serving & kHungUp);
    if (served == Served::yielded) {
      Connection* self = &c;
      putReady(std::span(&self, 1));
    }
    if (served != Served::waiting) return served;
    if (p.state.compare_exchange_strong(serving, serving - 1, std::memory_order_acq_rel)) return served;
  }
}

void HttpServer::Impl::settleSent(Connection& c, bool handedOver) {
  if (auto onSent = std::exchange(c.onSent, nullptr)) onSent(handedOver);
}

bool HttpServer::Impl::close(Connection& c, bool linger) {
  settleSent(c, false);
  endRequest(c);
  holdHead(c, 0);
  if (linger && !c.ended) {
    // Closing with unread input would reset the connection and could destroy the answer on its way:
    // end the writing side and read what the client still sends until it closes.
    c.transport->closeWrite();
    std::string().swap(c.input);  // its memory too: a refused head may have been large
    setPhase(c, Phase::closing);
    return false;
  }
  std::lock_guard lock(connsMu_);
  epoll_ctl(epollFd_, EPOLL_CTL_DEL, c.fd, nullptr);
  ::close(c.fd);
  if (auto host = perHost_.find(c.host); host != perHost_.end() && --host->second == 0) perHost_.erase(host);
  // Events still on their way for it find the next generation and are dropped.
  Place& p = place(c.place);
  p.connection.store(nullptr, std::memory_order_relaxed);
  p.state.store((p.state.load() & kGenerationMask) + (uint64_t{1} << 32), std::memory_order_release);
  freePlaces_.push_back(c.place);
  conns_.erase(&c);
  return true;
}

// Runs for a connection this thread owns. It never waits for the client: it returns once the client
// has to send more or take what was sent. The connection is registered edge-triggered, so it returns
// only when its last read or write met an empty or full socket (any later change brings an event), or
// when its last read took less than there was room for (the socket was empty then, unless the client
// has hung up: its end may have come with the last bytes).
HttpServer::Impl::Served HttpServer::Impl::serve(Connection& c, bool hungUp) {
  thread_local std::vector<char> buffer(kReadChunk);
  bool mayHaveMore = true;
  int answered = 0;
  const auto closed = [&] {
    close(c, false);
    return Served::closed;
  };
  for (;;) {
    if (c.phase == Phase::closing) {
      ssize_t n = c.transport->read(buffer.data(), buffer.size());
      if (n == ServerTransport::kWouldBlock) return Served::waiting;
      if (n <= 0) {
        c.ended = true;
        return closed();
      }
      continue;
    }
    if (c.phase == Phase::sending) {
      switch (flush(c)) {
        case Flush::failed:
          return closed();
        case Flush::pending:
          return Served::waiting;
        case Flush::drained:
          settleSent(c, true);
          if (c.closeAfterOutput || stopping_) {
            if (close(c, true)) return Served::closed;
            continue;
          }
          endRequest(c);
          setPhase(c, Phase::idle);
          if (++answered >= kTurnRequests && !c.input.empty()) return Served::yielded;
          break;
      }
    }
    switch (advance(c)) {
      case Next::close:
        if (close(c, true)) return Served::closed;
        continue;
      case Next::send:
        continue;
      case Next::read:
        break;
    }
    if (c.ended) return closed();
    if (!mayHaveMore) return Served::waiting;
    ssize_t n = c.transport->read(buffer.data(), buffer.size());
    if (n > 0) {
      c.input.append(buffer.data(), static_cast<size_t>(n));
      if (c.phase == Phase::body) c.since = nowMillis();
      mayHaveMore = hungUp || static_cast<size_t>(n) == buffer.size() || c.transport->buffered();
    } else if (n == ServerTransport::kWouldBlock) {
      if (c.input.empty() && c.phase == Phase::idle && c.input.capacity() > kReadChunk)
        c.input.shrink_to_fit();
      return Served::waiting;
    } else {
      c.ended = true;
      if (n == ServerTransport::kFailed) c.input.clear();
    }
  }
}

HttpServer::Impl::Flush HttpServer::Impl::flush(Connection& c) {
  while (c.sent < c.output.size()) {
    ssize_t n = c.transport->write(c.output.data() + c.sent, c.output.size() - c.sent);
    if (n == ServerTransport::kFailed) return Flush::failed;
    if (n == ServerTransport::kWouldBlock) return Flush::pending;
    c.sent += static_cast<size_t>(n);
    c.since = nowMillis();
  }
  c.output.clear();
  c.sent = 0;
  if (c.output.capacity() > kReadChunk) c.output.shrink_to_fit();
  return Flush::drained;
}

// Queues a whole answer; the connection reads nothing more until it has gone out.
HttpServer::Impl::Next HttpServer::Impl::answer(Connection& c, std::string bytes, bool close) {
  c.output = std::move(bytes);
  c.sent = 0;
  c.closeAfterOutput = close;
  setPhase(c, Phase::sending);
  return Next::send;
}

// The engine's own answer to a request it will not hand to a handler; the connection then closes.
HttpServer::Impl::Next HttpServer::Impl::refuse(Connection& c, int status, std::string_view message) {
  // Nothing more is read from it: what it sent goes now, not when its client leaves.
  std::string().swap(c.input);
  holdHead(c, 0);
  ServerResponse response;
  textError(response, status, message);
  return answer(c, responseHead(response, false, response.body.size(), true, true, false) + response.body,
                true);
}

// Counts the memory this connection's unfinished head takes against what all heads together may hold;
// false when this head is among the large ones and the budget is spent.
bool HttpServer::Impl::holdHead(Connection& c, size_t bytes) {
  size_t total = headMemory_ += bytes - c.headHeld;
  c.headHeld = bytes;
  return total <= limits_.headMemory || bytes <= kReadChunk;
}

HttpServer::Impl::Next HttpServer::Impl::advance(Connection& c) {
  for (;;) {
    switch (c.phase.load()) {
      case Phase::idle:
        if (c.input.empty()) return Next::read;
        if (stopping_) return Next::close;
        c.active = true;
        ++active_;
        c.headReader = HeadReader{};
        setPhase(c, Phase::head);
        [[fallthrough]];
      case Phase::head: {
        HeadParse parse = c.headReader.read(c.input);
        if (parse.outcome == HeadParse::Outcome::incomplete) {
          if (c.ended) return Next::close;
          if (!holdHead(c, c.input.capacity())) return refuse(c, 431, "431 Request Header Fields Too Large");
          return Next::read;
        }
        holdHead(c, 0);
        if (parse.outcome == HeadParse::Outcome::rejected) return answer(c, std::move(parse.answer), true);
        c.input.erase(0, parse.consumed);
        c.head = std::move(parse.head);
        c.route = &routeFor(c.head.path);
        c.body = BodyReader(c.head, c.route->bodyLimit);
        if (c.body.tooLarge()) return refuse(c, 413, "request body too large");
        if (c.body.done()) return runRequest(c);
        // The client waits for this before sending a large body; it goes out at once into an empty
        // socket, or the client is not worth waiting for.
        if (c.head.expectContinue && c.input.empty()) {
          constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          if (c.transport->write(kContinue.data(), kContinue.size()) != ssize_t(kContinue.size()))
            return Next::close;
        }
        setPhase(c, Phase::body);
        [[fallthrough]];
      }
      case Phase::body: {
        size_t used = c.body.feed(c.input);
        c.input.erase(0, used);
        // A body that cannot be read whole never reaches its handler.
        if (c.body.tooLarge()) return refuse(c, 413, "request body too large");
        if (c.body.broken() || (!c.body.done() && c.ended)) return refuse(c, 400, "failed to read body");
        if (!c.body.done()) return Next::read;
        return runRequest(c);
      }
      case Phase::busy:
      case Phase::sending:
      case Phase::closing:
        return Next::close;
    }
  }
}

HttpServer::Impl::Next HttpServer::Impl::runRequest(Connection& c) {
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
  request.remoteAddress = c.remoteAddress;
  bool isHead = request.method == "HEAD";

  ServerResponse response;
  bool entered = enterHandler();
  if (entered) keepOnePolling();
  if (!entered) {
    textError(response, 503, "server shutting down");
  } else {
    try {
      c.route->handler(request, response);
    } catch (...) {
      if (response.onSent) response.onSent(false);
      response = ServerResponse{};
      textError(response, 500, "internal server error");
    }
  }
  bool close = !entered || !head.keepAlive || stopping_ || asksToClose(response);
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
  Next next = Next::send;
  std::string out;
  if (response.stream && !streamRefused) {
    bool chunked = !head.http10;
    if (isHead) {
      out = responseHead(response, chunked, 0, false, close, head.http10 && !close);
    } else {
      // This thread serves the stream until it ends; another one serves the rest meanwhile.
      if (workWaits()) helpWithWaitingWork();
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
    out = responseHead(response, false, response.body.size(), withBody, close, head.http10 && !close);
    if (withBody && !isHead) out += response.body;
    if (response.onSent) {
      // Told once the answer has gone out whole, or that it never will (see settleSent).
      if (isHead || peerClosed(c))
        response.onSent(false);
      else
        c.onSent = std::move(response.onSent);
    }
  }
  if (entered) leaveHandler();
  ++completed_;
  head = RequestHead{};
  c.body = BodyReader{};
  if (next == Next::send) return answer(c, std::move(out), close);
  endRequest(c);
  if (next == Next::read) setPhase(c, Phase::idle);
  return next;
}

// Whether the client has closed (or reset) the connection: it can no longer take an answer whole.
bool HttpServer::Impl::peerClosed(Connection& c) {
  if (c.ended) return true;
  char byte;
  ssize_t n = ::recv(c.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// Writes everything, waiting while the client is slow to take it; false once the client has gone,
// stalls too long, or (for a stream) the server is stopping or gave up.
bool HttpServer::Impl::writeAll(Connection& c, std::string_view data, bool stream) {
  auto deadline = Clock::now() + limits_.writeStall;
  while (!data.empty()) {
    ssize_t n = c.transport->write(data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      deadline = Clock::now() + limits_.writeStall;
      continue;
    }
    if (n == ServerTransport::kFailed || abandoned_ || (stream && stopping_) || Clock::now() >= deadline)
      return false;
    pollfd p{c.fd, static_cast<short>(c.transport->waitingFor() == POLLIN ? POLLIN : POLLOUT), 0};
    ::poll(&p, 1, 100);
  }
  return true;
}

// Closes connections whose time ran out: idle too long, a head or body that is not whole in time or
// stopped arriving (refused), an answer the client does not take, a closing client that does not close.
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
        if (now - c->began > limits_.headTimeout.count() || abandoned) ::shutdown(c->fd, SHUT_RDWR);
        break;
      case Phase::body:
        if (abandoned) {
          ::shutdown(c->fd, SHUT_RDWR);
        } else if (age > limits_.bodyStall.count() || now - c->began > limits_.bodyTimeout.count()) {
          // The owner reads the end of the stream and refuses the unfinished body.
          ::shutdown(c->fd, SHUT_RD);
        }
        break;
      case Phase::sending:
        if (age > limits_.writeStall.count() || abandoned) ::shutdown(c->fd, SHUT_RDWR);
        break;
      case Phase::closing:
        if (age > millis(kLinger)) ::shutdown(c->fd, SHUT_RDWR);
        break;
      case Phase::busy:
        break;
    }
  }
}

}  // namespace korva
