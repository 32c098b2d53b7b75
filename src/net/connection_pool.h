// Transfer handles kept between requests, so that the connections they hold open (and, over HTTPS, the
// TLS sessions) serve later requests to the same host, as Go's client keeps idle connections per host.
// Bounded: at most kMaxIdleHandles idle handles in the process, each keeping at most
// kMaxConnectionsPerHandle connections, none idle longer than kIdleLimit. Safe across threads: a handle
// belongs to one request at a time.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"
#include "net/curl_library.h"

namespace korva::net {

inline constexpr std::size_t kMaxIdleHandles = 8;
inline constexpr long kMaxConnectionsPerHandle = 4;
// Well below the idle limits of the servers the program talks to (its own close idle connections after 60 s,
// the usual proxies and Forgejo setups after 60 s or more): a request written into a connection the server
// is closing fails, and a POST cannot be sent again.
inline constexpr std::chrono::seconds kIdleLimit{30};

// A handle for one request, reset to libcurl's defaults. With reuse it comes from the pool (preferring one
// that last talked to the same origin, "scheme://host:port") and goes back to it when the lease ends;
// without, it is fresh and closes its connection at the end.
class HandleLease {
 public:
  static Result<HandleLease> take(const CurlLibrary& api, std::string origin, bool reuse);
  ~HandleLease();
  HandleLease(HandleLease&& other) noexcept;
  HandleLease(const HandleLease&) = delete;
  HandleLease& operator=(const HandleLease&) = delete;
  HandleLease& operator=(HandleLease&&) = delete;

  CURL* get() const { return handle_; }

 private:
  HandleLease(const CurlLibrary& api, CURL* handle, std::string origin, bool reuse)
      : api_(&api), handle_(handle), origin_(std::move(origin)), reuse_(reuse) {}

  const CurlLibrary* api_;
  CURL* handle_;
  std::string origin_;
  bool reuse_;
};

// Closes every connection kept for reuse and not in use (Go's CloseIdleConnections); requests under way
// keep theirs.
void closeIdleConnections();

// "scheme://host:port" as written in url (no path, query or user information), for choosing a handle.
std::string originOf(const std::string& url);

}  // namespace korva::net
