#include "cluster/loki.h"

#include <algorithm>
#include <charconv>
#include <map>

#include "base/json.h"
#include "base/strings.h"
#include "cluster/service_client.h"
#include "net/http_client.h"
#include "net/url.h"

namespace korva::cluster {

namespace {

struct lokiStream {
  std::map<std::string, std::string> Stream;
  std::vector<std::vector<std::string>> Values;
};
void readJson(json::Reader& reader, lokiStream& out) {
  reader.field("stream", out.Stream).field("values", out.Values);
}

struct lokiData {
  std::vector<lokiStream> Result;
};
void readJson(json::Reader& reader, lokiData& out) { reader.field("result", out.Result); }

struct lokiAnswer {
  lokiData Data;
};
void readJson(json::Reader& reader, lokiAnswer& out) { reader.field("data", out.Data); }

// A signed decimal 64-bit integer; anything else reads as 0.
std::int64_t parseTimestamp(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return 0;
  return value;
}

std::string label(const std::map<std::string, std::string>& labels, const std::string& name) {
  auto it = labels.find(name);
  return it == labels.end() ? "" : it->second;
}

std::string withoutTrailingNewlines(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// The URL with Loki's parameters added to those the base URL already carries, encoded sorted by name.
Result<std::string> queryRangeUrl(const std::string& baseUrl, const std::string& query,
                                  Clock::TimePoint start, int limit, Clock::TimePoint end) {
  auto url = parseUrl(baseUrl + "/loki/api/v1/query_range");
  if (!url) return fail(url.error());
  QueryValues values = parseQuery(url->rawQuery).value_or(QueryValues{});
  const QueryValues added = {{"query", query},
                             {"limit", std::to_string(limit)},
                             {"start", std::to_string(unixNanos(start))},
                             {"end", std::to_string(unixNanos(end))},
                             {"direction", "forward"}};
  std::erase_if(values, [&](const auto& pair) {
    return std::ranges::any_of(added, [&](const auto& a) { return a.first == pair.first; });
  });
  values.insert(values.end(), added.begin(), added.end());
  url->rawQuery = encodeQuery(values);
  return url->toString();
}

bool isBusyOrUnavailable(int status) {
  return status == 429 || status == 502 || status == 503 || status == 504;
}

}  // namespace

std::int64_t unixNanos(Clock::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

Result<std::vector<entry>> readLokiStreams(std::string_view body) {
  lokiAnswer answer;
  if (auto status = json::decode(body, answer); !status)
    return fail(wrapf(status.error(), "parsing response"));
  std::vector<entry> entries;
  for (const auto& stream : answer.Data.Result) {
    std::string pod = label(stream.Stream, "pod");
    std::string container = label(stream.Stream, "container");
    std::string prefix = pod.empty() && container.empty() ? "" : "[" + pod + "][" + container + "] ";
    for (const auto& pair : stream.Values) {
      std::string_view stamp = pair.size() > 0 ? std::string_view(pair[0]) : std::string_view();
      std::string text = pair.size() > 1 ? withoutTrailingNewlines(pair[1]) : "";
      entries.push_back({parseTimestamp(stamp), prefix + text, prefix.size()});
    }
  }
  std::ranges::stable_sort(entries, {}, &entry::tsNano);
  return entries;
}

Result<std::vector<entry>> lokiQueryRange(const Environment& env, const std::string& baseUrl,
                                          const std::string& query, Clock::TimePoint start, int limit,
                                          Clock::TimePoint end, std::stop_token stop) {
  auto url = queryRangeUrl(baseUrl, query, start, limit, end);
  if (!url) return fail(url.error());
  HttpClient client(env, {.timeout = kLokiRequestLimit});
  auto response = client.send({.method = "GET", .url = *url}, stop);
  if (!response) {
    Error error = wrapf(response.error(), "loki request");
    if (error.message().ends_with(fmt::format("answer larger than {} bytes", kDefaultMaxBodyBytes)))
      error.mark<LokiWindowRefused>();
    return fail(std::move(error));
  }
  if (response->status != 200) {
    Error error = errorf("loki HTTP {}: {}", response->status, trimSpace(response->body));
    if (!isBusyOrUnavailable(response->status)) error.mark<LokiWindowRefused>();
    return fail(std::move(error));
  }
  auto lines = readLokiStreams(response->body);
  if (!lines) return fail(std::move(lines.error().mark<LokiWindowRefused>()));
  return lines;
}

}  // namespace korva::cluster
