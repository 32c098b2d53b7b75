// Go's duration text and RFC 3339 time stamps.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace korva {

// Go's time.ParseDuration: an optional sign, then "0" or one or more decimal numbers, each with an optional
// fraction and a unit among ns, us, µs, μs, ms, s, m, h ("1h30m", "-1.5s").
Result<std::chrono::nanoseconds> parseDuration(std::string_view text);

// Go's Duration.String: "1h0m0s", "1m30s", "1.5s", "500ms", "1.234µs", "0s".
std::string formatDuration(std::chrono::nanoseconds d);

// A moment together with the UTC offset it is shown in, like Go's time.Time. The seconds reach far beyond
// TimePoint's range, so the default value can be Go's zero time, 0001-01-01T00:00:00Z.
struct Timestamp {
  static constexpr std::chrono::sys_seconds kZeroSeconds{
      std::chrono::sys_days{std::chrono::year{1} / 1 / 1}.time_since_epoch()};

  std::chrono::sys_seconds utcSeconds = kZeroSeconds;  // the instant, whole seconds, UTC
  std::int32_t nanos = 0;                              // 0 to 999,999,999 added to utcSeconds
  std::int32_t offsetSeconds = 0;                      // east of UTC

  bool isZero() const { return utcSeconds == kZeroSeconds && nanos == 0; }
};

// The moment shown in UTC, or in the machine's local zone.
Timestamp inUtc(Clock::TimePoint t);
Timestamp inLocal(Clock::TimePoint t);

// How far a lies after b (negative when before).
std::chrono::nanoseconds operator-(const Timestamp& a, const Timestamp& b);

// "2006-01-02T15:04:05Z07:00" in the timestamp's own offset: "Z" for offset zero, else "+02:00".
std::string formatRFC3339(const Timestamp& t);
// As formatRFC3339, with the fraction of the second in up to nine digits, trailing zeros dropped.
std::string formatRFC3339Nano(const Timestamp& t);

// The fields of t in its own offset, laid out like Go's time.Format: the tokens 2006 (year), 01 (month),
// 02 (day), 15 (hour, 24-hour clock), 04 (minute) and 05 (second); everything else is copied.
std::string formatTime(const Timestamp& t, std::string_view layout);

// An RFC 3339 time stamp as Go's time.Parse(time.RFC3339, …) reads it, with an optional fraction of up to
// nine significant digits; the offset it was written with is kept.
Result<Timestamp> parseRFC3339(std::string_view text);

}  // namespace korva
