// An HTTP client over libcurl that behaves like the platform client the program expects:
// environment proxies (net/proxy.h), SSL_CERT_FILE / SSL_CERT_DIR trust, certificate verification,
// up to 10 redirects, and one time limit per request. A request other than GET and HEAD follows only 307 and
// 308, which keep its method and body; any other redirect of it is an error naming the status and target.
// Header fields that carry credentials (Authorization, cookies, API keys) go only to the origin (scheme,
// host and port) they were meant for: a redirect elsewhere is followed without them, and one from HTTPS to
// plain HTTP is refused. Header fields with control characters are refused before anything is sent, and
// URLs in errors show no password. Answers are bounded in size, and the body of an answer that is not a
// success comes cut as error messages show it (net/error_body.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/environment.h"
#include "base/error.h"
#include "net/http_headers.h"

namespace korva {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  // No body at all differs from an empty one only for methods other than POST.
  std::optional<std::string> body;
  // When set, the answer body is handed over piece by piece as it arrives (with the final answer's
  // status) instead of being collected in HttpResponse::body; returning false abandons the transfer,
  // which then ends with the error `Get "<url>": body reader stopped`. For answers that never end.
  std::function<bool(int status, std::string_view piece)> onBody;
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;  // of the final answer when redirects were followed
  // With a status of 300 and above, at most its first 4 KiB and a note of its size (errorBodyText).
  std::string body;
};

// The answer size every client is held to unless it sets another.
inline constexpr size_t kDefaultMaxBodyBytes = 64 << 20;
// Marks the error of an answer longer than the client's maxBodyBytes.
struct AnswerTooLarge {};

struct HttpClientOptions {
  // Whole request: connecting, redirects and reading the body. Zero means no limit.
  std::chrono::milliseconds timeout{0};
  // When false a 3xx answer is returned as it is.
  bool followRedirects = true;
  // The most answer-body bytes read; a longer answer is a transport error. Zero means no limit.
  size_t maxBodyBytes = kDefaultMaxBodyBytes;
  // Keep the connection open for later requests to the same host (shared by every client in the process);
  // when false each request has a connection of its own.
  bool reuseConnections = true;
  // What the daemons' metrics call the service this client talks to ("forgejo", "matrix", "slot", ...).
  std::string target = "other";
};

// One request as it ended (answered, or failed with `status` 0), for the daemons' metrics.
struct RequestRecord {
  std::string_view target;
  int status = 0;
  std::chrono::nanoseconds duration{0};
};
// Told of every request any client in the process sends, once it has ended. Set once, before requests
// are sent; it must be safe to call from any thread.
using RequestObserver = std::function<void(const RequestRecord&)>;
void setRequestObserver(RequestObserver observer);

class HttpClient {
 public:
  // The environment supplies proxy and CA settings and must outlive the client.
  explicit HttpClient(const Environment& env, HttpClientOptions options = {});

  // Sends the request and reads the whole answer. Any status is a response; only transport
  // failures (refused, TLS, time limit, too many redirects, a refused redirect, an invalid header field,
  // a response header too large) are errors, worded
  // `Post "https://host/path": <curl's message>`.
  Result<HttpResponse> send(const HttpRequest& request) const { return send(request, {}); }
  // The same, ended early when `stop` is requested (checked at least once a second while waiting):
  // the transfer is abandoned and the error reads `Get "<url>": request cancelled`.
  Result<HttpResponse> send(const HttpRequest& request, std::stop_token stop) const;

  const HttpClientOptions& options() const { return options_; }

  // Closes the connections kept open for reuse that no request is using, in the whole process.
  static void closeIdleConnections();

 private:
  struct Hops;
  Result<HttpResponse> send(const HttpRequest& request, std::stop_token stop, Hops& hops) const;

  const Environment* env_;
  HttpClientOptions options_;
};

}  // namespace korva
