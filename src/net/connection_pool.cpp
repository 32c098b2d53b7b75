#include "net/connection_pool.h"

#include <array>
#include <atomic>
#include <mutex>
#include <vector>

namespace korva::net {
namespace {

using Clock = std::chrono::steady_clock;

// TLS sessions and resolved names are shared by every handle, so even a new connection resumes a session
// instead of a full handshake. Connections themselves are not shared this way: libcurl does not support
// that across threads, hence the pool of whole handles.
class SharedCaches {
 public:
  explicit SharedCaches(const CurlLibrary& api) : share_(api.share_init()) {
    if (!share_) return;
    api.share_setopt(share_, CURLSHOPT_LOCKFUNC, lock);
    api.share_setopt(share_, CURLSHOPT_UNLOCKFUNC, unlock);
    api.share_setopt(share_, CURLSHOPT_USERDATA, this);
    api.share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    api.share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  CURLSH* get() const { return share_; }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<SharedCaches*>(self)->mutexFor(data).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<SharedCaches*>(self)->mutexFor(data).unlock();
  }
  std::mutex& mutexFor(curl_lock_data data) {
    auto index = static_cast<std::size_t>(data);
    return mutexes_[index < mutexes_.size() ? index : 0];
  }

  CURLSH* share_;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> mutexes_;
};

struct IdleHandle {
  CURL* handle;
  std::string origin;
  Clock::time_point since;
};

class Pool {
 public:
  explicit Pool(const CurlLibrary& api) : api_(api), caches_(api) {}

  CURL* take(const std::string& origin) {
    std::vector<CURL*> expired;
    CURL* found = nullptr;
    {
      std::lock_guard lock(mu_);
      expired = dropExpired();
      // The most recently returned handle for the origin, else the most recently returned one.
      auto match = idle_.rbegin();
      while (match != idle_.rend() && match->origin != origin) ++match;
      if (match == idle_.rend() && !idle_.empty()) match = idle_.rbegin();
      if (match != idle_.rend()) {
        found = match->handle;
        idle_.erase(std::next(match).base());
      }
    }
    for (CURL* handle : expired) api_.easy_cleanup(handle);
    return found ? found : api_.easy_init();
  }

  void give(CURL* handle, std::string origin) {
    // Back to libcurl's defaults, so that nothing points at the finished request's buffers; the
    // connections, sessions and share stay.
    api_.easy_reset(handle);
    std::vector<CURL*> surplus;
    {
      std::lock_guard lock(mu_);
      surplus = dropExpired();
      idle_.push_back({handle, std::move(origin), Clock::now()});
      while (idle_.size() > kMaxIdleHandles) {
        surplus.push_back(idle_.front().handle);
        idle_.erase(idle_.begin());
      }
    }
    // Closing connections (a TLS goodbye) is done outside the lock.
    for (CURL* old : surplus) api_.easy_cleanup(old);
  }

  CURLSH* share() const { return caches_.get(); }

  void closeIdle() {
    std::vector<IdleHandle> idle;
    {
      std::lock_guard lock(mu_);
      idle.swap(idle_);
    }
    for (const auto& handle : idle) api_.easy_cleanup(handle.handle);
  }

 private:
  // Takes out the handles idle beyond the limit; the caller cleans them up outside the lock.
  std::vector<CURL*> dropExpired() {
    std::vector<CURL*> expired;
    const auto oldest = Clock::now() - kIdleLimit;
    std::erase_if(idle_, [&](const IdleHandle& idle) {
      if (idle.since >= oldest) return false;
      expired.push_back(idle.handle);
      return true;
    });
    return expired;
  }

  const CurlLibrary& api_;
  SharedCaches caches_;
  std::mutex mu_;
  std::vector<IdleHandle> idle_;  // guarded by mu_; least recently returned first
};

std::atomic<Pool*> created{nullptr};

// One pool per process, never destroyed: daemon threads may still be sending while the process exits.
Pool& pool(const CurlLibrary& api) {
  static Pool* instance = [&] {
    auto* made = new Pool(api);
    created = made;
    return made;
  }();
  return *instance;
}

}  // namespace

void closeIdleConnections() {
  if (Pool* existing = created.load()) existing->closeIdle();
}

std::string originOf(const std::string& url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  std::size_t end = url.find_first_of("/?#", scheme + 3);
  std::string origin = url.substr(0, end);
  if (std::size_t at = origin.rfind('@'); at != std::string::npos && at > scheme)
    origin.erase(scheme + 3, at - scheme - 2);
  return origin;
}

Result<HandleLease> HandleLease::take(const CurlLibrary& api, std::string origin, bool reuse) {
  CURL* handle = reuse ? pool(api).take(origin) : api.easy_init();
  if (!handle) return failf("cannot create a transfer handle");
  if (reuse) {
    if (CURLSH* share = pool(api).share()) api.easy_setopt(handle, CURLOPT_SHARE, share);
    api.easy_setopt(handle, CURLOPT_MAXCONNECTS, kMaxConnectionsPerHandle);
    api.easy_setopt(handle, CURLOPT_MAXAGE_CONN, static_cast<long>(kIdleLimit.count()));
  } else {
    api.easy_setopt(handle, CURLOPT_FORBID_REUSE, 1L);
  }
  return HandleLease(api, handle, std::move(origin), reuse);
}

HandleLease::HandleLease(HandleLease&& other) noexcept
    : api_(other.api_), handle_(other.handle_), origin_(std::move(other.origin_)), reuse_(other.reuse_) {
  other.handle_ = nullptr;
}

HandleLease::~HandleLease() {
  if (!handle_) return;
  if (reuse_)
    pool(*api_).give(handle_, std::move(origin_));
  else
    api_->easy_cleanup(handle_);
}

}  // namespace korva::net
