// The range query of Loki's HTTP API, read into log lines in time order.
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/environment.h"
#include "base/error.h"

namespace korva::cluster {

// One request to Loki may take this long before it fails as a transport error, so a hung Loki never
// holds the command (or Ctrl-C in follow mode) for longer.
inline constexpr std::chrono::seconds kLokiRequestLimit{30};

// One log line: its time stamp and its text with the "[pod][container] " prefix in front.
struct entry {
  std::int64_t tsNano = 0;
  std::string line;
  std::size_t prefixLength = 0;

  // The line as Loki holds it, without the prefix.
  std::string_view text() const { return std::string_view(line).substr(prefixLength); }
  bool operator==(const entry&) const = default;
};

// Marks a failed query for a window that Loki will go on refusing: it answered with an error other than
// "busy" or "unavailable" (429, 502, 503, 504), or with an answer too large or not a query_range answer.
// A smaller window may pass; asking again for the same one will not.
struct LokiWindowRefused {};

// Nanoseconds since the Unix epoch.
std::int64_t unixNanos(Clock::TimePoint t);

// GET <base>/loki/api/v1/query_range for the window [start, end): at most `limit` lines, oldest first,
// merged across streams in time stamp order (lines with equal stamps keep the answer's order). A request
// of which `stop` is requested is abandoned.
Result<std::vector<entry>> lokiQueryRange(const Environment& env, const std::string& baseUrl,
                                          const std::string& query, Clock::TimePoint start, int limit,
                                          Clock::TimePoint end, std::stop_token stop = {});

// The `limit` earliest lines of a query_range answer body (all when limit is 0 or less), in time stamp
// order. Only those lines are ever held, however long the answer.
Result<std::vector<entry>> readLokiStreams(std::string_view body, int limit);

}  // namespace korva::cluster
