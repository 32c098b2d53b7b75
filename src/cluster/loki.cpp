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

// An answer is read stream by stream and line by line, keeping only the lines asked for.
struct lokiStream {
  std::map<std::string, std::string> Stream;
  json::Each<std::vector<std::string>> Values;  // [time stamp, line] pairs
  std::size_t index = 0;                        // in the answer
};
void readJson(json::Reader& reader, lokiStream& out) {
  reader.field("stream", out.Stream).field("values", out.Values);
}

struct lokiData {
  json::Each<lokiStream> Result;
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

namespace {

// The `limit` earliest lines read so far (all of them when limit is 0 or less); lines with equal stamps
// keep the order they were read in.
class EarliestLines {
 public:
  explicit EarliestLines(int limit) : limit_(limit > 0 ? static_cast<std::size_t>(limit) : SIZE_MAX) {}

  void add(std::int64_t tsNano, std::size_t stream, std::string text) {
    // A line read later with the same stamp as the last one kept comes after it too.
    if (heap_.size() == limit_ && tsNano >= heap_.front().tsNano) return;
    heap_.push_back({tsNano, read_++, stream, std::move(text)});
    std::ranges::push_heap(heap_, {}, &EarliestLines::keyOf);
    if (heap_.size() > limit_) {
      std::ranges::pop_heap(heap_, {}, &EarliestLines::keyOf);
      heap_.pop_back();
    }
  }

  // The lines in time order, each with its stream's prefix.
  std::vector<entry> take(const std::vector<std::string>& prefixes) {
    std::ranges::sort(heap_, {}, &EarliestLines::keyOf);
    std::vector<entry> entries;
    entries.reserve(heap_.size());
    for (auto& held : heap_) {
      const std::string& prefix = prefixes[held.stream];
      entries.push_back({held.tsNano, prefix + held.text, prefix.size()});
      held.text = {};
    }
    heap_.clear();
    return entries;
  }

 private:
  struct line {
    std::int64_t tsNano;
    std::uint64_t order;
    std::size_t stream;
    std::string text;
  };
  static std::pair<std::int64_t, std::uint64_t> keyOf(const line& held) { return {held.tsNano, held.order}; }

  std::size_t limit_;
  std::uint64_t read_ = 0;
  std::vector<line> heap_;  // a max-heap on (stamp, order) once full: its top is the first to go
};

std::string streamPrefix(const std::map<std::string, std::string>& labels) {
  std::string pod = label(labels, "pod");
  std::string container = label(labels, "container");
  return pod.empty() && container.empty() ? "" : "[" + pod + "][" + container + "] ";
}

}  // namespace

Result<std::vector<entry>> readLokiStreams(std::string_view body, int limit) {
  EarliestLines lines(limit);
  std::vector<std::string> prefixes;  // per stream; its labels may follow its lines
  lokiAnswer answer;
  answer.Data.Result.prepare = [&](lokiStream& stream) {
    stream.index = prefixes.size();
    prefixes.emplace_back();
    stream.Values.take = [&lines, index = stream.index](std::vector<std::string>&& pair) {
      std::string_view stamp = pair.size() > 0 ? std::string_view(pair[0]) : std::string_view();
      lines.add(parseTimestamp(stamp), index,
                pair.size() > 1 ? withoutTrailingNewlines(std::move(pair[1])) : "");
    };
  };
  answer.Data.Result.take = [&](lokiStream&& stream) {
    prefixes[stream.index] = streamPrefix(stream.Stream);
  };
  if (auto status = json::decode(body, answer); !status)
    return fail(wrapf(status.error(), "parsing response"));
  return lines.take(prefixes);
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
    if (error.is<AnswerTooLarge>()) error.mark<LokiWindowRefused>();
    return fail(std::move(error));
  }
  if (response->status != 200) {
    Error error = errorf("loki HTTP {}: {}", response->status, trimSpace(response->body));
    if (!isBusyOrUnavailable(response->status)) error.mark<LokiWindowRefused>();
    return fail(std::move(error));
  }
  auto lines = readLokiStreams(response->body, limit);
  if (!lines) return fail(std::move(lines.error().mark<LokiWindowRefused>()));
  return lines;
}

}  // namespace korva::cluster
