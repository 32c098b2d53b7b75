// The one place that includes httplib.h. Each setting below replaces a library default that does
// not suit a daemon; the comments say which behaviour it avoids.
#include "net/http_server.h"

#include <httplib.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "base/system_error.h"

namespace korva {
namespace {

constexpr int kListenBacklog = 1024;
// Idle keep-alive connections notice a shutdown only when this runs out.
constexpr time_t kKeepAliveSeconds = 1;

// What the server and its connection threads share. It outlives the server object while a connection
// thread still runs, so a thread that was given up on at shutdown never touches freed memory.
struct Connections {
  std::mutex mu;
  std::condition_variable changed;
  int threads = 0;         // guarded by mu: connection threads alive
  int handlers = 0;        // guarded by mu: requests inside a handler or a stream
  bool abandoned = false;  // guarded by mu: shutdown stopped waiting for open connections
  // guarded by mu: connections accepted while no thread could be started, refused by the next free thread
  std::deque<std::function<void()>> refused;
};

// Set on a thread while it serves a connection that could not get a thread of its own: its request
// is answered 503 and the connection closed.
thread_local bool tRefusing = false;

// One thread per connection: long-lived streams must never starve a fixed pool. Each thread keeps the
// server's state alive until it ends. When no thread can be created (a process or memory limit) the
// connection is refused instead of ending the daemon.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  ThreadPerConnection(std::shared_ptr<Connections> state, std::weak_ptr<void> owner)
      : state_(std::move(state)), owner_(std::move(owner)) {}

  void enqueue(std::function<void()> task) override {
    // Held apart from the thread's closure, which a failed thread creation destroys with its captures.
    auto held = std::make_shared<std::function<void()>>(std::move(task));
    std::unique_lock lock(state_->mu);
    ++state_->threads;
    try {
      std::thread([state = state_, owner = owner_.lock(), held]() mutable {
        (*held)();
        held.reset();
        serveRefused(*state);
      }).detach();
      return;
    } catch (const std::system_error&) {
      --state_->threads;
    }
    if (state_->threads > 0) {
      state_->refused.push_back(std::move(*held));
      return;
    }
    // No connection thread is left to take it: refuse it here.
    lock.unlock();
    runRefused(*held);
  }

  void shutdown() override {
    std::unique_lock lock(state_->mu);
    state_->changed.wait(lock, [&] { return state_->threads == 0 || state_->abandoned; });
  }

 private:
  static void runRefused(const std::function<void()>& task) {
    tRefusing = true;
    task();
    tRefusing = false;
  }
  // Answers the connections that waited for a thread, then counts this thread as ended.
  static void serveRefused(Connections& state) {
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard lock(state.mu);
        if (state.refused.empty()) {
          --state.threads;
          state.changed.notify_all();
          return;
        }
        task = std::move(state.refused.front());
        state.refused.pop_front();
      }
      runRefused(task);
    }
  }

  std::shared_ptr<Connections> state_;
  std::weak_ptr<void> owner_;
};

// Gives access to the listening socket, which the library keeps to itself.
template <typename Base>
class Backend : public Base {
 public:
  using Base::Base;
  void raiseBacklog() { ::listen(this->svr_sock_, kListenBacklog); }
  // Closing the socket ends the accept loop, whether or not it has started yet.
  void closeListener() {
    int sock = this->svr_sock_.exchange(INVALID_SOCKET);
    if (sock == INVALID_SOCKET) return;
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
  }
};

// Methods the library routes itself; it refuses to parse any other (PROPFIND …) and knows TRACE and
// CONNECT without routing them.
bool isRoutedMethod(const std::string& method) {
  static const std::set<std::string> routed{"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};
  return routed.contains(method);
}

// An HTTP token, as a method must be.
bool isToken(std::string_view text) {
  static const std::string_view extra = "!#$%&'*+-.^_`|~";
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || extra.find(c) != std::string_view::npos;
  });
}

bool hasBody(const httplib::Request& req) {
  if (req.has_header("Transfer-Encoding")) return true;
  const std::string length = req.get_header_value("Content-Length");
  return !length.empty() && length != "0";
}

// The path of a request target: before the query, %XX escapes decoded.
std::string targetPath(std::string_view target) {
  target = target.substr(0, target.find('?'));
  std::string path;
  for (size_t i = 0; i < target.size(); ++i) {
    if (target[i] == '%' && i + 2 < target.size() &&
        std::isxdigit(static_cast<unsigned char>(target[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(target[i + 2]))) {
      path += static_cast<char>(std::stoi(std::string(target.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      path += target[i];
    }
  }
  return path;
}

std::string regexEscape(const std::string& text) {
  static const std::string special = R"(\^$.|?*+()[]{})";
  std::string out;
  for (char c : text) {
    if (special.find(c) != std::string::npos) out += '\\';
    out += c;
  }
  return out;
}

// The method as the client sent it, when the pre-routing hook routed the request under another one.
thread_local std::optional<std::string> tSentMethod;

ServerRequest toServerRequest(const httplib::Request& req) {
  ServerRequest request;
  request.method = req.method;
  request.path = req.path;
  request.rawPath = req.target.substr(0, req.target.find('?'));
  if (auto question = req.target.find('?'); question != std::string::npos) {
    request.rawQuery = req.target.substr(question + 1);
    request.query = parseQuery(request.rawQuery).value_or(QueryValues{});
  }
  for (const auto& [name, value] : req.headers) request.headers.add(name, value);
  bool v6 = req.remote_addr.find(':') != std::string::npos;
  request.remoteAddress =
      (v6 ? "[" + req.remote_addr + "]" : req.remote_addr) + ":" + std::to_string(req.remote_port);
  return request;
}

// Reads the body through the library's reader, keeping the first `limit` bytes. The rest is read
// and dropped so the connection stays usable; the library's own limit would answer 413 instead.
// Reading ends early once `keepReading` turns false. False when the body did not arrive whole (the client
// closed or went silent before its end, or reading was ended early).
bool readBody(const httplib::Request& req, const httplib::ContentReader& reader, size_t limit,
              std::string& body, const std::function<bool()>& keepReading) {
  // The library parses multipart bodies into parts when asked for raw bytes; hide the type while
  // reading so every body arrives as sent.
  auto& mutableReq = const_cast<httplib::Request&>(req);
  auto contentTypes = mutableReq.headers.equal_range("Content-Type");
  httplib::Headers saved(contentTypes.first, contentTypes.second);
  mutableReq.headers.erase("Content-Type");
  bool whole = reader([&](const char* data, size_t length) {
    if (body.size() < limit) body.append(data, std::min(length, limit - body.size()));
    return keepReading();
  });
  mutableReq.headers.insert(saved.begin(), saved.end());
  return whole;
}

void writeText(httplib::Response& res, int status, std::string_view message) {
  ServerResponse response;
  textError(response, status, message);
  res.status = status;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(response.body, response.headers.get("Content-Type"));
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
  explicit Impl(std::unique_ptr<httplib::Server> server, httplib::Server* backendBase,
                std::function<void()> raiseBacklog, std::function<void()> closeListener)
      : server_(std::move(server)),
        base_(backendBase),
        raiseBacklog_(std::move(raiseBacklog)),
        closeListener_(std::move(closeListener)) {}

  struct Route {
    std::string path;
    ServerHandler handler;
    size_t bodyLimit;
  };

  std::unique_ptr<httplib::Server> server_;
  httplib::Server* base_;
  std::function<void()> raiseBacklog_;
  std::function<void()> closeListener_;
  std::vector<Route> routes_;
  Route other_{
      "",
      [](const ServerRequest&, ServerResponse& response) { textError(response, 404, "404 page not found"); },
      0};
  std::thread listener_;
  std::shared_ptr<Connections> connections_ = std::make_shared<Connections>();

  std::mutex mu_;
  std::condition_variable changed_;
  bool stopping_ = false;            // guarded by mu_
  bool started_ = false;             // guarded by mu_
  bool listenerDone_ = false;        // guarded by mu_
  bool gaveUp_ = false;              // guarded by mu_: stop() ran out of time
  std::optional<Error> serveError_;  // guarded by mu_

  bool isStopping() {
    std::lock_guard lock(mu_);
    return stopping_;
  }

  class SinkWriter;

  template <typename Server, typename... Args>
  static std::shared_ptr<Impl> make(Args&&... args) {
    auto server = std::make_unique<Backend<Server>>(std::forward<Args>(args)...);
    auto* backend = server.get();
    return std::make_shared<Impl>(
        std::move(server), backend, [backend] { backend->raiseBacklog(); },
        [backend] { backend->closeListener(); });
  }

  void configure();
  const Route& routeFor(const std::string& path) const;
  void dispatch(const Route& route, const httplib::Request& req, httplib::Response& res,
                const httplib::ContentReader* reader);
  void sendResponse(ServerResponse& response, httplib::Response& res);

  // Counts a handler or stream as running; false once shutdown has given up on open requests, when
  // no handler may start any more.
  bool enterHandler() {
    std::lock_guard lock(connections_->mu);
    if (connections_->abandoned) return false;
    ++connections_->handlers;
    return true;
  }
  void leaveHandler() {
    std::lock_guard lock(connections_->mu);
    --connections_->handlers;
    connections_->changed.notify_all();
  }
  // Leaves the handler count when it goes out of scope, even through an exception.
  struct HandlerTurn {
    explicit HandlerTurn(Impl& impl) : impl(impl) {}
    ~HandlerTurn() { impl.leaveHandler(); }
    HandlerTurn(const HandlerTurn&) = delete;
    HandlerTurn& operator=(const HandlerTurn&) = delete;
    Impl& impl;
  };
  bool abandoned() {
    std::lock_guard lock(connections_->mu);
    return connections_->abandoned;
  }
  // Stops waiting for connections that are idle or still sending their request, and waits for the
  // handlers already running, which are the program's own work.
  void abandonConnections() {
    std::unique_lock lock(connections_->mu);
    connections_->abandoned = true;
    connections_->changed.notify_all();
    connections_->changed.wait(lock, [&] { return connections_->handlers == 0; });
  }
};

class HttpServer::Impl::SinkWriter : public StreamWriter {
 public:
  SinkWriter(httplib::DataSink& sink, Impl& server) : sink_(sink), server_(server) {}
  bool write(std::string_view bytes) override {
    if (!open_ || server_.isStopping()) return false;
    open_ = sink_.write(bytes.data(), bytes.size());
    return open_;
  }
  bool pause(std::chrono::milliseconds duration) override {
    std::unique_lock lock(server_.mu_);
    return !server_.changed_.wait_for(lock, duration, [&] { return server_.stopping_; });
  }
  bool stopping() const override { return server_.isStopping(); }
  bool clientGone() const override { return !open_ || !sink_.is_writable(); }

 private:
  httplib::DataSink& sink_;
  Impl& server_;
  bool open_ = true;
};

void HttpServer::Impl::configure() {
  httplib::Server& svr = *base_;
  // Without it every keep-alive answer with a body waits ~40 ms on Nagle and delayed ACKs.
  svr.set_tcp_nodelay(true);
  // The default adds SO_REUSEPORT, which lets a second daemon share a busy port silently.
  svr.set_socket_options([](int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  svr.new_task_queue = [connections = connections_, owner = std::weak_ptr<void>(shared_from_this())] {
    return new ThreadPerConnection(connections, owner);
  };
  svr.set_keep_alive_max_count(std::numeric_limits<size_t>::max());
  svr.set_keep_alive_timeout(kKeepAliveSeconds);

  svr.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    auto& mutableReq = const_cast<httplib::Request&>(req);
    tSentMethod.reset();
    if (tRefusing) {
      res.set_header("Connection", "close");
      writeText(res, 503, "server busy");
      return httplib::Server::HandlerResponse::Handled;
    }
    // Neither compression nor ranges: answers go out as the handlers wrote them.
    mutableReq.headers.erase("Accept-Encoding");
    mutableReq.headers.erase("Range");
    mutableReq.ranges.clear();
    // The library reads bodies through a reader only for POST, PUT, PATCH and DELETE, leaves the body
    // of any other method unread (it would spoil the next request on the connection) and routes
    // TRACE or CONNECT nowhere. Such requests are routed under POST (with a body) or GET (without)
    // and given their own method back before the handler sees them.
    bool readerMethod =
        req.method == "POST" || req.method == "PUT" || req.method == "PATCH" || req.method == "DELETE";
    bool body = hasBody(req);
    if ((!readerMethod && body) || (!isRoutedMethod(req.method) && !body)) {
      tSentMethod = req.method;
      mutableReq.method = body ? "POST" : "GET";
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  for (const Route& route : routes_) {
    std::string pattern = regexEscape(route.path);
    auto plain = [this, route](const httplib::Request& req, httplib::Response& res) {
      dispatch(route, req, res, nullptr);
    };
    auto withBody = [this, route](const httplib::Request& req, httplib::Response& res,
                                  const httplib::ContentReader& reader) {
      dispatch(route, req, res, &reader);
    };
    svr.Get(pattern, plain).Options(pattern, plain);
    svr.Post(pattern, withBody).Put(pattern, withBody).Patch(pattern, withBody).Delete(pattern, withBody);
  }

  // Unknown paths are answered by real routes: a 404 from the pre-routing hook would leave the body
  // unread and spoil the next request on the connection.
  auto plainOther = [this](const httplib::Request& req, httplib::Response& res) {
    dispatch(other_, req, res, nullptr);
  };
  auto bodyOther = [this](const httplib::Request& req, httplib::Response& res,
                          const httplib::ContentReader& reader) { dispatch(other_, req, res, &reader); };
  svr.Get(".*", plainOther).Options(".*", plainOther);
  svr.Post(".*", bodyOther).Put(".*", bodyOther).Patch(".*", bodyOther).Delete(".*", bodyOther);

  svr.set_error_handler(
      httplib::Server::HandlerWithResponse([this](const httplib::Request& req, httplib::Response& res) {
        // A method the library cannot parse (PROPFIND …) in an otherwise well-formed request line goes
        // to its route like any other; the route decides whether the method is allowed.
        if (res.status == 400 && res.body.empty() && isToken(req.method) && !isRoutedMethod(req.method) &&
            req.target.starts_with('/') && req.version.starts_with("HTTP/1.")) {
          auto& mutableReq = const_cast<httplib::Request&>(req);
          mutableReq.path = targetPath(req.target);
          // The body, if any, was never read: the connection cannot carry another request.
          res.set_header("Connection", "close");
          dispatch(routeFor(req.path), req, res, nullptr);
          return httplib::Server::HandlerResponse::Handled;
        }
        if (res.status == 414 && res.body.empty()) {
          res.set_header("Connection", "close");
          writeText(res, 414, "414 URI Too Long");
          return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
      }));
  svr.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    res.status = 500;
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_content("internal server error\n", "text/plain; charset=utf-8");
  });
}

const HttpServer::Impl::Route& HttpServer::Impl::routeFor(const std::string& path) const {
  for (const Route& route : routes_)
    if (route.path == path) return route;
  return other_;
}

void HttpServer::Impl::dispatch(const Route& route, const httplib::Request& req, httplib::Response& res,
                                const httplib::ContentReader* reader) {
  if (tSentMethod) {
    // The library writes the answer by the request's method (no body for HEAD): give it back.
    const_cast<httplib::Request&>(req).method = *tSentMethod;
    tSentMethod.reset();
  }
  ServerRequest request = toServerRequest(req);
  if (reader)
    request.bodyComplete = readBody(req, *reader, route.bodyLimit, request.body, [this] { return !abandoned(); });
  if (!enterHandler()) {
    res.set_header("Connection", "close");
    return writeText(res, 503, "server shutting down");
  }
  HandlerTurn turn(*this);
  ServerResponse response;
  route.handler(request, response);
  sendResponse(response, res);
}

void HttpServer::Impl::sendResponse(ServerResponse& response, httplib::Response& res) {
  res.status = response.status;
  std::string contentType = response.headers.get("Content-Type");
  for (const auto& [name, value] : response.headers.fields()) {
    if (!HttpHeaders::sameName(name, "Content-Type")) res.set_header(name, value);
  }
  if (response.stream) {
    res.set_chunked_content_provider(
        contentType, [this, stream = std::move(response.stream)](size_t, httplib::DataSink& sink) {
          if (!enterHandler()) return false;
          HandlerTurn turn(*this);
          SinkWriter writer(sink, *this);
          stream(writer);
          sink.done();
          return true;
        });
  } else if (!response.body.empty()) {
    res.set_content(response.body, contentType.empty() ? "text/plain; charset=utf-8" : contentType);
  } else if (!contentType.empty()) {
    res.set_header("Content-Type", contentType);
  }
}

namespace {

void ignoreSigpipeOnce() {
  // A client that leaves mid-answer must fail the write, not kill the process.
  static std::once_flag once;
  std::call_once(once, [] { signal(SIGPIPE, SIG_IGN); });
}

}  // namespace

HttpServer::HttpServer() : impl_(Impl::make<httplib::Server>()) {}

HttpServer::HttpServer(HttpServerTls tls)
    : impl_(Impl::make<httplib::SSLServer>(tls.certificateFile.c_str(), tls.privateKeyFile.c_str())) {}

HttpServer::~HttpServer() {
  {
    std::lock_guard lock(impl_->mu_);
    impl_->stopping_ = true;
  }
  impl_->changed_.notify_all();
  impl_->closeListener_();
  // Connections that are idle or still sending a request are not waited for: each keeps the server's
  // state alive until it ends, and no handler runs for it any more.
  impl_->abandonConnections();
  if (impl_->listener_.joinable()) impl_->listener_.join();
}

void HttpServer::handle(std::string path, ServerHandler handler, size_t bodyLimit) {
  impl_->routes_.push_back({std::move(path), std::move(handler), bodyLimit});
}

void HttpServer::handleOther(ServerHandler handler, size_t bodyLimit) {
  impl_->other_ = {"", std::move(handler), bodyLimit};
}

Result<int> HttpServer::bind(const std::string& host, int port) {
  ignoreSigpipeOnce();
  if (port < 0 || port > 65535) return failf("listen tcp: address {}: invalid port", port);
  if (!impl_->server_->is_valid())
    return failf("listen tcp {}:{}: cannot load the TLS certificate or key", host, port);
  impl_->configure();
  errno = 0;
  int bound = port == 0 ? impl_->server_->bind_to_any_port(host)
                        : (impl_->server_->bind_to_port(host, port) ? port : -1);
  if (bound < 0) {
    std::string reason = errno ? errnoText(errno) : "cannot bind";
    return failf("listen tcp {}:{}: bind: {}", host, port, reason);
  }
  impl_->raiseBacklog_();
  return bound;
}

void HttpServer::start() {
  std::lock_guard lock(impl_->mu_);
  impl_->started_ = true;
  impl_->listener_ = std::thread([impl = impl_.get()] {
    bool stopped = impl->isStopping();
    bool ok = stopped || impl->server_->listen_after_bind();
    std::lock_guard lock(impl->mu_);
    if (!ok && !impl->stopping_) impl->serveError_ = errorf("accepting connections failed");
    impl->listenerDone_ = true;
    impl->changed_.notify_all();
  });
}

Status HttpServer::wait() {
  std::unique_lock lock(impl_->mu_);
  impl_->changed_.wait(
      lock, [&] { return impl_->listenerDone_ || impl_->gaveUp_ || (impl_->stopping_ && !impl_->started_); });
  if (impl_->serveError_) return fail(*impl_->serveError_);
  return {};
}

Status HttpServer::stop(std::chrono::milliseconds limit) {
  {
    std::lock_guard lock(impl_->mu_);
    impl_->stopping_ = true;
  }
  impl_->changed_.notify_all();
  impl_->closeListener_();
  std::unique_lock lock(impl_->mu_);
  if (!impl_->started_) return {};
  if (impl_->changed_.wait_for(lock, limit, [&] { return impl_->listenerDone_; })) return {};
  impl_->gaveUp_ = true;
  impl_->changed_.notify_all();
  lock.unlock();
  // From now on connections still open are not waited for, and no new handler starts.
  {
    std::lock_guard connectionsLock(impl_->connections_->mu);
    impl_->connections_->abandoned = true;
  }
  impl_->connections_->changed.notify_all();
  return failf("shutting down: requests still open after {}ms", limit.count());
}

}  // namespace korva
