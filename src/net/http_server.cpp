// The one place that includes httplib.h. Each setting below replaces a library default that does
// not suit a daemon; the comments say which behaviour it avoids.
#include "net/http_server.h"

#include <httplib.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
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

// One thread per connection: long-lived streams must never starve a fixed pool. The counter lives
// in shared state so a finishing thread never touches a queue that has been destroyed.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> task) override {
    {
      std::lock_guard lock(state_->mu);
      ++state_->active;
    }
    std::thread([state = state_, task = std::move(task)] {
      task();
      std::lock_guard lock(state->mu);
      --state->active;
      state->idle.notify_all();
    }).detach();
  }
  void shutdown() override {
    std::unique_lock lock(state_->mu);
    state_->idle.wait(lock, [&] { return state_->active == 0; });
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable idle;
    int active = 0;  // guarded by mu
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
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

bool isRoutedMethod(const std::string& method) {
  static const std::set<std::string> routed{"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};
  return routed.contains(method);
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

ServerRequest toServerRequest(const httplib::Request& req) {
  ServerRequest request;
  request.method = req.method;
  request.path = req.path;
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
// False when the body did not arrive whole (the client closed or went silent before its end).
bool readBody(const httplib::Request& req, const httplib::ContentReader& reader, size_t limit,
              std::string& body) {
  // The library parses multipart bodies into parts when asked for raw bytes; hide the type while
  // reading so every body arrives as sent.
  auto& mutableReq = const_cast<httplib::Request&>(req);
  auto contentTypes = mutableReq.headers.equal_range("Content-Type");
  httplib::Headers saved(contentTypes.first, contentTypes.second);
  mutableReq.headers.erase("Content-Type");
  bool whole = reader([&](const char* data, size_t length) {
    if (body.size() < limit) body.append(data, std::min(length, limit - body.size()));
    return true;
  });
  mutableReq.headers.insert(saved.begin(), saved.end());
  return whole;
}

}  // namespace

void textError(ServerResponse& response, int status, std::string_view message) {
  response.status = status;
  response.headers.set("Content-Type", "text/plain; charset=utf-8");
  response.headers.set("X-Content-Type-Options", "nosniff");
  response.body = std::string(message) + "\n";
}

class HttpServer::Impl {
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
      kNoBodyLimit};
  std::thread listener_;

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
  static std::unique_ptr<Impl> make(Args&&... args) {
    auto server = std::make_unique<Backend<Server>>(std::forward<Args>(args)...);
    auto* backend = server.get();
    return std::make_unique<Impl>(
        std::move(server), backend, [backend] { backend->raiseBacklog(); },
        [backend] { backend->closeListener(); });
  }

  void configure();
  void dispatch(const Route& route, const httplib::Request& req, httplib::Response& res,
                const httplib::ContentReader* reader);
  void sendResponse(ServerResponse& response, httplib::Response& res);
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
  svr.new_task_queue = [] { return new ThreadPerConnection(); };
  svr.set_keep_alive_max_count(std::numeric_limits<size_t>::max());
  svr.set_keep_alive_timeout(kKeepAliveSeconds);

  // Neither compression nor ranges: answers go out as the handlers wrote them.
  svr.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
    auto& mutableReq = const_cast<httplib::Request&>(req);
    mutableReq.headers.erase("Accept-Encoding");
    mutableReq.headers.erase("Range");
    mutableReq.ranges.clear();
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

  // Methods without routes (PROPFIND, TRACE …) reach only the error handler.
  svr.set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request& req, httplib::Response& res) {
        if (!res.body.empty() || isRoutedMethod(req.method))
          return httplib::Server::HandlerResponse::Unhandled;
        ServerResponse response;
        textError(response, 405, "method not allowed");
        res.status = response.status;
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_content(response.body, response.headers.get("Content-Type"));
        return httplib::Server::HandlerResponse::Handled;
      }));
  svr.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    res.status = 500;
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_content("internal server error\n", "text/plain; charset=utf-8");
  });
}

void HttpServer::Impl::dispatch(const Route& route, const httplib::Request& req, httplib::Response& res,
                                const httplib::ContentReader* reader) {
  ServerRequest request = toServerRequest(req);
  if (reader) request.bodyComplete = readBody(req, *reader, route.bodyLimit, request.body);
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
  return failf("shutting down: requests still open after {}ms", limit.count());
}

}  // namespace korva
