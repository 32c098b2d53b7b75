// The HTTP server both daemons run: exact-path routes, handlers that check methods themselves,
// per-route body limits, server-sent event streams and a graceful shutdown bounded in time.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/http_headers.h"
#include "net/url.h"

namespace korva {

struct ServerRequest {
  std::string method;
  std::string path;      // decoded, without the query
  std::string rawPath;   // as sent (still escaped), without the query
  std::string rawQuery;  // as sent, without the "?"
  QueryValues query;     // rawQuery decoded, in the order sent
  HttpHeaders headers;
  std::string body;           // whole: a body cut short or over the route's limit never gets here
  std::string remoteAddress;  // "ip:port"
};

// Lets a streaming answer send pieces as they come.
class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  // Sends the bytes to the client at once. False once the client has gone or the server is stopping;
  // the stream should then end.
  virtual bool write(std::string_view bytes) = 0;
  // Waits for `duration`; returns false at once when the server begins stopping.
  virtual bool pause(std::chrono::milliseconds duration) = 0;
  virtual bool stopping() const = 0;
  // Whether the client has closed its side, noticed without writing to it.
  virtual bool clientGone() const = 0;
};

using StreamBody = std::function<void(StreamWriter&)>;

struct ServerResponse {
  int status = 200;
  HttpHeaders headers;
  std::string body;
  // When set, the answer is sent in pieces by this callback instead of `body`; it runs on a thread of
  // its own (while it lives) after the status and headers have gone out.
  StreamBody stream;
  // When set (answers with a body only), told after the answer went out whether the client took it
  // whole: false when writing failed or the client had already closed its side.
  std::function<void(bool handedOver)> onSent;
};

using ServerHandler = std::function<void(const ServerRequest&, ServerResponse&)>;

// A plain-text error answer: the message and a newline, with
// "Content-Type: text/plain; charset=utf-8" and "X-Content-Type-Options: nosniff".
void textError(ServerResponse& response, int status, std::string_view message);

// What a client may cost the server before it is cut off; the defaults suit the daemons.
struct HttpServerLimits {
  std::chrono::milliseconds headTimeout{10000};  // from the first byte of a request to the end of its head
  std::chrono::milliseconds bodyTimeout{30000};  // from the end of the head to the end of the body
  std::chrono::milliseconds bodyStall{5000};     // a body that stops arriving for this long is refused
  std::chrono::milliseconds writeStall{10000};   // a client that takes none of its answer for this long
  size_t connectionsPerAddress = 4096;           // open connections from one client address
  size_t headMemory = size_t{16} << 20;          // held by all unfinished heads together
};

struct HttpServerTls {
  std::string certificateFile;  // PEM
  std::string privateKeyFile;   // PEM
};

class HttpServer {
 public:
  static constexpr size_t kNoBodyLimit = std::numeric_limits<size_t>::max();

  HttpServer();
  // Serves HTTPS with the certificate and key.
  explicit HttpServer(HttpServerTls tls);
  // Stops and waits for the handlers already running, however long they take: they use the program's
  // objects. Connections that are idle or still sending their request are not waited for (no handler
  // runs for them any more). A daemon bounds its whole exit with ShutdownSignals' exit limit.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Serves `path` exactly (nothing appended) for every method. Bodies longer than `bodyLimit` are
  // answered 413 and bodies that do not arrive whole 400, without calling the handler; a limit of 0
  // reads and drops any body. Register every route before bind().
  void handle(std::string path, ServerHandler handler, size_t bodyLimit = kNoBodyLimit);

  // Replaces the default limits; call before bind().
  void setLimits(const HttpServerLimits& limits);

  // Serves every path that has no route of its own, in place of the "404 page not found" answer
  // (which reads no body at all).
  void handleOther(ServerHandler handler, size_t bodyLimit = kNoBodyLimit);

  // Binds and listens on host:port; port 0 picks a free one. Returns the bound port.
  // A busy port is an error ("listen tcp 0.0.0.0:18081: bind: address already in use").
  Result<int> bind(const std::string& host, int port);
  // Serves connections on a small pool of background threads; connections waiting for their next
  // request cost no thread.
  void start();
  // Blocks until the server has stopped: returns after stop() (whether or not open requests
  // finished in time), or with an error when accepting failed.
  Status wait();
  // Stops accepting, ends every stream and waits up to `limit` for open requests to finish; after
  // that, connections still open are given up on, whatever their clients do. Safe before start()
  // and from any thread; an error when requests were still open at the limit.
  Status stop(std::chrono::milliseconds limit);

 private:
  class Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace korva
