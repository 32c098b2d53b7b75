// A client of etcd's v3 JSON gateway (/v3/kv/range, /v3/kv/txn, /v3/lease/...), over our HTTP client.
// Keys and values are bytes (base64 on the wire); revisions and lease ids are 64-bit numbers (decimal text
// on the wire). A request goes to the endpoint that answered last; one that cannot be reached is
// skipped for the next. An answer of etcd's own saying it failed (no leader, timed out, ...) is not
// retried elsewhere: the cluster answered, and its members agree.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/environment.h"
#include "base/error.h"
#include "net/http_client.h"

namespace korva {

// Marks etcd's answer that what was asked for does not exist (HTTP 404).
struct EtcdNotFound {};

struct EtcdKeyValue {
  std::string key;
  std::string value;
  std::int64_t createRevision = 0;
  std::int64_t modRevision = 0;
  std::int64_t lease = 0;
};

// One condition of a transaction: the key's creation revision equals `createRevision` (0: the key does
// not exist).
struct EtcdCompare {
  std::string key;
  std::int64_t createRevision = 0;
};

// One operation of a transaction: put (value, optional lease), delete (a key, or every key from `key` up
// to `rangeEnd`), or read (the same range).
struct EtcdOp {
  enum class Kind { put, deleteRange, range };
  Kind kind = Kind::put;
  std::string key;
  std::string value;
  std::int64_t lease = 0;
  std::string rangeEnd;

  static EtcdOp put(std::string key, std::string value, std::int64_t lease = 0) {
    return {.kind = Kind::put, .key = std::move(key), .value = std::move(value), .lease = lease};
  }
  static EtcdOp deletePrefix(std::string prefix);
  static EtcdOp get(std::string key) { return {.kind = Kind::range, .key = std::move(key)}; }
};

struct EtcdTxnResult {
  bool succeeded = false;
  std::int64_t revision = 0;  // the store's revision after the transaction
  // What each range operation of the branch taken read, in order.
  std::vector<std::vector<EtcdKeyValue>> ranges;
};

// The end of the range that holds every key beginning with `prefix`.
std::string etcdPrefixEnd(std::string_view prefix);

class EtcdClient {
 public:
  // endpoints: host:port (or http://host:port) of the members. The environment must outlive the client.
  EtcdClient(const Environment& env, std::vector<std::string> endpoints,
             std::chrono::milliseconds timeout = std::chrono::seconds(2));

  // Every key beginning with `prefix`, in key order.
  Result<std::vector<EtcdKeyValue>> rangePrefix(const std::string& prefix) const;
  Result<std::optional<EtcdKeyValue>> get(const std::string& key) const;
  Result<EtcdTxnResult> txn(const std::vector<EtcdCompare>& compares, const std::vector<EtcdOp>& success,
                            const std::vector<EtcdOp>& failure = {}) const;
  // A lease of `ttl` seconds: its id.
  Result<std::int64_t> grantLease(std::int64_t ttl) const;
  // Renews the lease: the time it has left, in seconds; 0 when it has expired or is unknown.
  Result<std::int64_t> keepAlive(std::int64_t lease) const;
  // A lease that is gone already counts as revoked.
  Status revokeLease(std::int64_t lease) const;

  const std::vector<std::string>& endpoints() const { return endpoints_; }

 private:
  // POSTs the JSON body to the path on a member: the answer's JSON text.
  Result<std::string> call(const std::string& path, const std::string& body) const;

  std::vector<std::string> endpoints_;  // base URLs
  HttpClient client_;
  mutable std::mutex mu_;
  mutable std::size_t preferred_ = 0;  // guarded by mu_
};

}  // namespace korva
