/*
 * Talks to etcd through its JSON-over-HTTP gateway, where keys and values travel as base64 and
 * 64-bit numbers as text. An operation builds its JSON body, posts it with call(), and turns the
 * answer back into plain bytes and integers through the helpers at the top. A missing field is
 * read as zero, empty or false, while a malformed one is returned as an error. The endpoint that
 * answered last is shared between calls under a mutex, so later calls start there.
 */
#include "core/etcd_client.h"

#include <charconv>

#include "base/base64.h"
#include "base/json.h"

namespace korva {
namespace {

using Json = nlohmann::ordered_json;

// The gateway writes 64-bit numbers as decimal text and leaves out zero values.
Result<std::int64_t> numberIn(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::int64_t{0};
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_string()) {
    const std::string& text = it->get_ref<const std::string&>();
    std::int64_t number = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    // The whole text must be consumed: "42" gives 42, while "42x", "" and a value beyond 64 bits
    // all fall through to the error.
    if (error == std::errc() && end == text.data() + text.size()) return number;
  }
  return failf("etcd answer: {} is not a number", key);
}

// An absent field gives an empty string, so a key stored with an empty value reads back as such; a
// field of another type is refused just like bad base64.
Result<std::string> bytesIn(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::string();
  auto bytes = it->is_string() ? base64Decode(it->get_ref<const std::string&>()) : std::nullopt;
  if (!bytes) return failf("etcd answer: {} is not base64", key);
  return *bytes;
}

// Serves both plain range answers and the range parts of a transaction. No "kvs" means nothing
// matched, and one malformed entry fails the whole list, so callers don't act on a partial one.
Result<std::vector<EtcdKeyValue>> keyValuesIn(const Json& answer) {
  std::vector<EtcdKeyValue> out;
  auto kvs = answer.find("kvs");
  if (kvs == answer.end() || kvs->is_null()) return out;
  if (!kvs->is_array()) return failf("etcd answer: kvs is not a list");
  for (const Json& kv : *kvs) {
    if (!kv.is_object()) return failf("etcd answer: a key-value is not an object");
    auto key = bytesIn(kv, "key");
    if (!key) return fail(key.error());
    auto value = bytesIn(kv, "value");
    if (!value) return fail(value.error());
    auto created = numberIn(kv, "create_revision");
    if (!created) return fail(created.error());
    auto modified = numberIn(kv, "mod_revision");
    if (!modified) return fail(modified.error());
    auto lease = numberIn(kv, "lease");
    if (!lease) return fail(lease.error());
    out.push_back({.key = std::move(*key),
                   .value = std::move(*value),
                   .createRevision = *created,
                   .modRevision = *modified,
                   .lease = *lease});
  }
  return out;
}

Json rangeRequest(const std::string& key, const std::string& rangeEnd) {
  Json request = {{"key", base64Encode(key)}};
  // Without range_end etcd takes the request as naming exactly one key, so an empty rangeEnd must
  // be left out.
  if (!rangeEnd.empty()) request["range_end"] = base64Encode(rangeEnd);
  return request;
}

Json opJson(const EtcdOp& op) {
  switch (op.kind) {
    case EtcdOp::Kind::put: {
      Json put = {{"key", base64Encode(op.key)}, {"value", base64Encode(op.value)}};
      // Lease 0 stands for no lease, and the key then stays until it is deleted. The id goes as
      // text because a JSON number may lose precision above 2^53.
      if (op.lease != 0) put["lease"] = std::to_string(op.lease);
      return {{"request_put", put}};
    }
    case EtcdOp::Kind::deleteRange:
      return {{"request_delete_range", rangeRequest(op.key, op.rangeEnd)}};
    case EtcdOp::Kind::range:
      return {{"request_range", rangeRequest(op.key, op.rangeEnd)}};
  }
  return {};
}

// Callers go on to use value(), which throws on anything but an object, so other JSON is turned
// into an error here.
Result<Json> parseAnswer(const std::string& text) {
  auto value = json::parse(text);
  if (!value || !value->is_object()) return failf("etcd answer is not a JSON object");
  return std::move(*value);
}

}  // namespace

EtcdOp EtcdOp::deletePrefix(std::string prefix) {
  // Must be computed before the initialiser below moves prefix away.
  std::string end = etcdPrefixEnd(prefix);
  return {.kind = Kind::deleteRange, .key = std::move(prefix), .rangeEnd = std::move(end)};
}

// The smallest key after all keys with this prefix, used as the exclusive end of a range. The last
// byte is raised by one: "ab" gives "ac". A trailing 0xff cannot be raised and is dropped first,
// so "a\xff" gives "b". If only 0xff bytes were there, the result is a single zero byte, which
// etcd reads as no upper limit.
std::string etcdPrefixEnd(std::string_view prefix) {
  std::string end(prefix);
  while (!end.empty()) {
    // Where char is signed, a 0xff byte compares as -1, so without the cast it would pass this
    // test and wrap to zero.
    if (static_cast<unsigned char>(end.back()) < 0xff) {
      end.back() = static_cast<char>(static_cast<unsigned char>(end.back()) + 1);
      return end;
    }
    end.pop_back();
  }
  return std::string(1, '\0');  // every key
}

EtcdClient::EtcdClient(const Environment& env, std::vector<std::string> endpoints,
                       std::chrono::milliseconds timeout)
    : client_(env, HttpClientOptions{.timeout = timeout, .followRedirects = false}) {
  for (std::string& endpoint : endpoints) {
    if (!endpoint.starts_with("http://") && !endpoint.starts_with("https://"))
      endpoint = "http://" + endpoint;
    while (endpoint.ends_with('/')) endpoint.pop_back();
    endpoints_.push_back(std::move(endpoint));
  }
}

// Tries each endpoint at most once, starting with the preferred one: with three endpoints and
// first = 2 the order is 2, 0, 1. Only a failed send moves on to the next; any HTTP answer, even
// an error status, ends the search.
Result<std::string> EtcdClient::call(const std::string& path, const std::string& body) const {
  if (endpoints_.empty()) return failf("no etcd endpoint");
  std::size_t first;
  {
    // The lock covers just the index, not the request, so a slow endpoint doesn't hold up other
    // threads' calls.
    std::lock_guard lock(mu_);
    first = preferred_;
  }
  std::optional<Error> lastError;
  for (std::size_t tried = 0; tried < endpoints_.size(); ++tried) {
    const std::size_t at = (first + tried) % endpoints_.size();
    HttpRequest request{.method = "POST", .url = endpoints_[at] + path, .body = body};
    request.headers.set("Content-Type", "application/json");
    auto answer = client_.send(request);
    if (!answer) {
      lastError = answer.error();
      continue;
    }
    {
      std::lock_guard lock(mu_);
      preferred_ = at;
    }
    // Redirects are not followed, so a 3xx answer arrives here and counts as an error too.
    if (answer->status >= 300) {
      // etcd's own error ({"error": ..., "code": ...}) says more than the status.
      auto value = json::parse(answer->body);
      Error error =
          value && value->is_object() && (*value)["error"].is_string()
              ? errorf("etcd returned HTTP {}: {}", answer->status, (*value)["error"].get<std::string>())
              : errorf("etcd returned HTTP {}: {}", answer->status, answer->body);
      // The mark lets revokeLease() tell a lease that is already gone from other failures.
      if (answer->status == 404) error.mark<EtcdNotFound>();
      return fail(std::move(error));
    }
    return std::move(answer->body);
  }
  // Set by now: the list is not empty, and each pass that didn't return stored an error.
  return fail(*lastError);
}

Result<std::vector<EtcdKeyValue>> EtcdClient::rangePrefix(const std::string& prefix) const {
  auto text = call("/v3/kv/range", json::encode(rangeRequest(prefix, etcdPrefixEnd(prefix))));
  if (!text) return fail(text.error());
  auto answer = parseAnswer(*text);
  if (!answer) return fail(answer.error());
  return keyValuesIn(*answer);
}

// A key that doesn't exist is an empty optional, not an error.
Result<std::optional<EtcdKeyValue>> EtcdClient::get(const std::string& key) const {
  auto text = call("/v3/kv/range", json::encode(rangeRequest(key, "")));
  if (!text) return fail(text.error());
  auto answer = parseAnswer(*text);
  if (!answer) return fail(answer.error());
  auto kvs = keyValuesIn(*answer);
  if (!kvs) return fail(kvs.error());
  if (kvs->empty()) return std::optional<EtcdKeyValue>();
  return std::optional<EtcdKeyValue>(std::move(kvs->front()));
}

// Runs `success` if every compare holds, otherwise `failure`; either way the call itself succeeds
// and result.succeeded tells which ran. A compare demands an exact create revision, and 0 matches
// a key that does not exist.
Result<EtcdTxnResult> EtcdClient::txn(const std::vector<EtcdCompare>& compares,
                                      const std::vector<EtcdOp>& success,
                                      const std::vector<EtcdOp>& failure) const {
  Json request = {{"compare", Json::array()}, {"success", Json::array()}, {"failure", Json::array()}};
  for (const EtcdCompare& compare : compares)
    request["compare"].push_back({{"result", "EQUAL"},
                                  {"target", "CREATE"},
                                  {"key", base64Encode(compare.key)},
                                  {"create_revision", std::to_string(compare.createRevision)}});
  for (const EtcdOp& op : success) request["success"].push_back(opJson(op));
  for (const EtcdOp& op : failure) request["failure"].push_back(opJson(op));
  auto text = call("/v3/kv/txn", json::encode(request));
  if (!text) return fail(text.error());
  auto answer = parseAnswer(*text);
  if (!answer) return fail(answer.error());
  EtcdTxnResult result;
  result.succeeded = answer->value("succeeded", false);
  if (auto header = answer->find("header"); header != answer->end() && header->is_object()) {
    auto revision = numberIn(*header, "revision");
    if (!revision) return fail(revision.error());
    result.revision = *revision;
  }
  if (auto responses = answer->find("responses"); responses != answer->end() && responses->is_array())
    for (const Json& response : *responses) {
      auto range = response.find("response_range");
      // Puts and deletes add no entry, so ranges[i] belongs to the i-th range operation of the
      // branch that ran, not to its i-th operation.
      if (range == response.end()) continue;
      auto kvs = keyValuesIn(*range);
      if (!kvs) return fail(kvs.error());
      result.ranges.push_back(std::move(*kvs));
    }
  return result;
}

Result<std::int64_t> EtcdClient::grantLease(std::int64_t ttl) const {
  auto text = call("/v3/lease/grant", json::encode(Json{{"TTL", ttl}}));
  if (!text) return fail(text.error());
  auto answer = parseAnswer(*text);
  if (!answer) return fail(answer.error());
  auto id = numberIn(*answer, "ID");
  // numberIn() gives 0 for a missing ID, and 0 elsewhere means no lease, so it must not be handed
  // out as one.
  if (id && *id == 0) return failf("etcd granted no lease");
  return id;
}

// Returns the remaining time to live in seconds. etcd reports 0 for a lease that has expired or is
// unknown, so callers must check for 0 as well as for an error.
Result<std::int64_t> EtcdClient::keepAlive(std::int64_t lease) const {
  auto text = call("/v3/lease/keepalive", json::encode(Json{{"ID", std::to_string(lease)}}));
  if (!text) return fail(text.error());
  // A stream of answers, each under "result"; one request brings one.
  auto answer = json::parseFirst(*text);
  if (!answer || !answer->is_object()) return failf("etcd answer is not a JSON object");
  auto result = answer->find("result");
  if (result == answer->end() || !result->is_object()) {
    if (auto error = answer->find("error"); error != answer->end() && error->is_object())
      return failf("etcd: {}", error->value("message", std::string("keepalive failed")));
    return failf("etcd answer has no result");
  }
  return numberIn(*result, "TTL");
}

Status EtcdClient::revokeLease(std::int64_t lease) const {
  auto text = call("/v3/lease/revoke", json::encode(Json{{"ID", std::to_string(lease)}}));
  // A lease that no longer exists is what the caller wanted, so revoking twice succeeds.
  if (!text && !text.error().is<EtcdNotFound>()) return fail(text.error());
  return {};
}

}  // namespace korva
