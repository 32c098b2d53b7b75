/*
 * Checks parsing and printing of durations and RFC 3339 timestamps, including the exact error
 * texts. Durations are signed 64-bit nanoseconds, so many cases sit right at the ends of that
 * range, a little over 292 years either way. A timestamp keeps seconds, nanoseconds and its own
 * offset apart, which lets it cover the years 1 to 9999 and print the offset it was read with.
 * Tests that need local time set a zone for a limited scope, and the others do not depend on the
 * machine's zone.
 */
#include "base/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "support/scoped_time_zone.h"

namespace korva {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using testing::ScopedTimeZone;

struct ParseCase {
  std::string text;
  nanoseconds want;
};

TEST(ParseDurationTest, AcceptsGoSyntax) {
  // Number and unit pairs are added up in whatever order they come, so "10.5s4m" is 4m10.5s; only
  // zero may stand without a unit. 2^53+1 has no exact double, so whole numbers must stay
  // integers. The lowest value has a magnitude one above the highest, so it fits only if the sign
  // is taken into account in the range check. One third of an hour written with 19 digits falls a
  // tiny fraction of a nanosecond short of 20 minutes, yet must give exactly 20.
  const std::vector<ParseCase> cases = {
      {"0", 0ns},
      {"-0", 0ns},
      {"+0", 0ns},
      {"5s", 5s},
      {"+5s", 5s},
      {"-5s", -5s},
      {"5.6s", 5600ms},
      {"5.s", 5s},
      {".5s", 500ms},
      {"1.0040s", 1004ms},
      {"100.00100s", 100001ms},
      {"10ns", 10ns},
      {"11us", 11us},
      {"12\u00b5s", 12us},
      {"12\u03bcs", 12us},
      {"13ms", 13ms},
      {"15m", 15min},
      {"16h", 16h},
      {"1.5h", 90min},
      {"1h30m", 90min},
      {"10.5s4m", 4min + 10500ms},
      {"-2m3.4s", -(2min + 3400ms)},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"39h9m14.425s", 39h + 9min + 14425ms},
      {"0.3333333333333333333h", 20min},
      {"0.830103483285477580700h", 49min + 48s + 372539827ns},
      {"9007199254740993ns", nanoseconds{(int64_t{1} << 53) + 1}},
      {"9223372036854775807ns", nanoseconds::max()},
      {"9223372036854775.807us", nanoseconds::max()},
      {"9223372036s854ms775us807ns", nanoseconds::max()},
      {"-9223372036854775808ns", nanoseconds::min()},
      {"-2562047h47m16.854775808s", nanoseconds::min()},
  };
  for (const auto& c : cases) {
    auto d = parseDuration(c.text);
    ASSERT_TRUE(d) << c.text << ": " << d.error().message();
    // Comparing plain counts makes a failure print the two numbers of nanoseconds.
    EXPECT_EQ(d->count(), c.want.count()) << c.text;
  }
}

struct ErrorCase {
  std::string text;
  std::string want;
};

TEST(ParseDurationTest, RejectsWithGoMessages) {
  // A unit runs up to the next digit or dot, so the blank in "1h " becomes part of it. These
  // messages escape non-ASCII text byte by byte, unlike goQuote, which leaves printable characters
  // alone. The overflow cases exceed the range in different places: in the number itself, after
  // multiplying by the unit (3000000h is 1.08e19 ns, above about 9.22e18), or only when the parts
  // are summed.
  const std::vector<ErrorCase> cases = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"1h ", R"(time: unknown unit "h " in duration "1h ")"},
      {" 1h", R"(time: invalid duration " 1h")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"1h3", R"(time: missing unit in duration "1h3")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"abc", R"(time: invalid duration "abc")"},
      {"1.5x y", R"(time: unknown unit "x y" in duration "1.5x y")"},
      {"1\u00b5", R"(time: unknown unit "\xc2\xb5" in duration "1\xc2\xb5")"},
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"\xff"
       "ff",
       R"(time: invalid duration "\xffff")"},
      {"1\"s", R"(time: unknown unit "\"s" in duration "1\"s")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
  };
  for (const auto& c : cases) {
    auto d = parseDuration(c.text);
    ASSERT_FALSE(d) << c.text;
    EXPECT_EQ(d.error().message(), c.want);
  }
}

struct FormatCase {
  nanoseconds d;
  std::string want;
};

TEST(FormatDurationTest, MatchesDurationString) {
  // Below one second a single unit with a fraction is used; from one second on, the smaller units
  // follow even when they are zero, as in "1h0m0s". The lowest value needs care because its
  // positive counterpart does not fit in 64 bits.
  const std::vector<FormatCase> cases = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1\u00b5s"},
      {1100ns, "1.1\u00b5s"},
      {999999ns, "999.999\u00b5s"},
      {1ms, "1ms"},
      {500ms, "500ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {1min, "1m0s"},
      {2200us, "2.2ms"},
      {1234us, "1.234ms"},
      {1500ms, "1.5s"},
      {45s, "45s"},
      {90s, "1m30s"},
      {4min + 5001ms, "4m5.001s"},
      {8min + 1ns, "8m0.000000001s"},
      {30min, "30m0s"},
      {1h, "1h0m0s"},
      {2h, "2h0m0s"},
      {5h + 6min + 7001ms, "5h6m7.001s"},
      {-1500ms, "-1.5s"},
      {-1h - 30min, "-1h30m0s"},
      {-5ns, "-5ns"},
      {nanoseconds::max(), "2562047h47m16.854775807s"},
      {nanoseconds::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.want);
}

TEST(FormatDurationTest, RoundTripsThroughParse) {
  // The values cover a plain unit, a fraction, a carry into minutes, a gap between hours and
  // nanoseconds, and a negative sign.
  for (nanoseconds d : std::vector<nanoseconds>{1ns, 1500us, 61s, 25h + 1ns, -3min}) {
    auto parsed = parseDuration(formatDuration(d));
    ASSERT_TRUE(parsed) << formatDuration(d);
    EXPECT_EQ(*parsed, d);
  }
}

// 2006-01-02T15:04:05Z plus the given fraction.
Clock::TimePoint referenceTime(nanoseconds fraction = 0ns) {
  // The cast brings the sum to the clock's own resolution, whichever unit the calendar arithmetic
  // produced.
  return time_point_cast<Clock::TimePoint::duration>(sys_days{2006y / 1 / 2} + 15h + 4min + 5s + fraction);
}

TEST(FormatRFC3339Test, UtcAndLocalOffsets) {
  EXPECT_EQ(formatRFC3339(inUtc(referenceTime())), "2006-01-02T15:04:05Z");
  {
    // The sign in a POSIX zone is reversed, so "-2" lies ahead of UTC: 15:04:05 becomes 17:04:05
    // with offset +02:00. The blocks end one zone before the next is set.
    ScopedTimeZone zone("<+02>-2");
    EXPECT_EQ(formatRFC3339(inLocal(referenceTime())), "2006-01-02T17:04:05+02:00");
    EXPECT_EQ(formatRFC3339(inUtc(referenceTime())), "2006-01-02T15:04:05Z");
  }
  {
    // A zone behind UTC with half an hour in its offset: 15:04:05 less 3:30 is 11:34:05. The
    // minutes must carry the same sign as the hours.
    ScopedTimeZone zone("<-0330>3:30");
    EXPECT_EQ(formatRFC3339(inLocal(referenceTime())), "2006-01-02T11:34:05-03:30");
  }
  {
    ScopedTimeZone zone("UTC0");
    // An offset of zero is written as Z even when the time was asked for as local.
    EXPECT_EQ(formatRFC3339(inLocal(referenceTime())), "2006-01-02T15:04:05Z");
  }
  {
    ScopedTimeZone zone("<+10>-10");
    // The local date differs from the UTC date late in the UTC day.
    EXPECT_EQ(formatRFC3339(inLocal(referenceTime(9h))), "2006-01-03T10:04:05+10:00");
  }
}

TEST(TimestampDifferenceTest, SpansBeyondNanosecondsSaturate) {
  auto at = [](std::string_view text) { return parseRFC3339(text).value(); };
  // 17:04:04+02:00 is 15:04:04Z, so the difference is one second plus the half.
  EXPECT_EQ(at("2006-01-02T15:04:05.5Z") - at("2006-01-02T17:04:04+02:00"), 1500ms);
  EXPECT_EQ(at("2006-01-02T15:04:04Z") - at("2006-01-02T15:04:05.25Z"), -1250ms);
  // Exactly the largest span that fits, so this result is not clamped; the 9999-year spans after
  // it are.
  EXPECT_EQ(at("2262-04-11T23:47:16.854775807Z") - at("1970-01-01T00:00:00Z"), nanoseconds::max());
  EXPECT_EQ(at("9999-12-31T23:59:59Z") - at("0001-01-01T00:00:00Z"), nanoseconds::max());
  EXPECT_EQ(at("0001-01-01T00:00:00Z") - at("9999-12-31T23:59:59Z"), nanoseconds::min());
  // Exactly the lowest span. As whole seconds plus a positive fraction it is -9223372037s +
  // 0.145224192s, and those seconds alone already overflow in nanoseconds, so multiplying first
  // and adding the fraction afterwards would go wrong.
  EXPECT_EQ(at("1677-09-21T00:12:43.145224192Z") - at("1970-01-01T00:00:00Z"), nanoseconds::min());
}

TEST(FormatRFC3339Test, SecondsFormDropsTheFraction) {
  // The fraction is cut and not rounded: 999ms does not move the time on to :06.
  EXPECT_EQ(formatRFC3339(inUtc(referenceTime(999ms))), "2006-01-02T15:04:05Z");
}

TEST(FormatRFC3339NanoTest, FractionWithoutTrailingZeros) {
  // A single nanosecond needs all nine digits, while 120ms shrinks to .12; with no fraction the
  // dot goes too.
  const std::vector<std::pair<nanoseconds, std::string>> cases = {
      {0ns, "2006-01-02T15:04:05Z"},           {500ms, "2006-01-02T15:04:05.5Z"},
      {120ms, "2006-01-02T15:04:05.12Z"},      {123456789ns, "2006-01-02T15:04:05.123456789Z"},
      {1ns, "2006-01-02T15:04:05.000000001Z"},
  };
  for (const auto& [fraction, want] : cases)
    EXPECT_EQ(formatRFC3339Nano(inUtc(referenceTime(fraction))), want);
  ScopedTimeZone zone("<+02>-2");
  EXPECT_EQ(formatRFC3339Nano(inLocal(referenceTime(250ms))), "2006-01-02T17:04:05.25+02:00");
}

TEST(TimestampTest, ZeroTimeIsGoZeroTime) {
  // A default timestamp is the start of year 1, not the Unix epoch, so the epoch is a real time
  // and not zero.
  const Timestamp zero;
  EXPECT_TRUE(zero.isZero());
  EXPECT_EQ(formatRFC3339(zero), "0001-01-01T00:00:00Z");
  EXPECT_EQ(formatRFC3339Nano(zero), "0001-01-01T00:00:00Z");
  EXPECT_FALSE(inUtc(Clock::TimePoint{}).isZero());
}

TEST(TimestampTest, DifferenceIgnoresOffsets) {
  // In UTC this is 08:00:00.5, later than the other time although its nanosecond part is smaller.
  // The difference has to borrow: 1s + 0.5s - 0.75s = 750ms.
  auto a = parseRFC3339("2024-03-05T10:00:00.5+02:00");
  auto b = parseRFC3339("2024-03-05T07:59:59.75Z");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a - *b, 750ms);
  EXPECT_EQ(*b - *a, -750ms);
  EXPECT_EQ(*a - *a, 0ns);
}

TEST(FormatTimeTest, LaysOutFieldsInTheOwnOffset) {
  // In UTC this moment is already 04:30:09 on 6 March, so the expected date shows that the fields
  // come from the timestamp's own offset.
  auto late = parseRFC3339("2024-03-05T23:30:09-05:00");
  ASSERT_TRUE(late);
  EXPECT_EQ(formatTime(*late, "2006-01-02"), "2024-03-05");
  EXPECT_EQ(formatTime(*late, "2006-01-02 15:04"), "2024-03-05 23:30");
  EXPECT_EQ(formatTime(*late, "15:04:05"), "23:30:09");
  // A layout spells out the reference time, 2006-01-02 15:04:05. Formatting that very time gives
  // the layout back, and the brackets are copied as they are.
  EXPECT_EQ(formatTime(inUtc(referenceTime()), "[2006/01/02]"), "[2006/01/02]");
  ScopedTimeZone zone("<+02>-2");
  EXPECT_EQ(formatTime(inLocal(referenceTime()), "15:04:05"), "17:04:05");
}

// The three numbers are compared separately from the printed form, so that two mistakes in reading
// and printing cannot cancel out.
struct RoundTripCase {
  std::string text;
  int64_t unixSeconds;
  int32_t nanos;
  int32_t offset;
  std::string formatted;  // formatRFC3339Nano of the result
};

TEST(ParseRFC3339Test, KeepsTheOffset) {
  // The first four texts name the same instant, so they share one count of seconds and differ at
  // most in offset; +00:00 is printed back as Z. At +01:00 the same clock reading lies 3600
  // seconds earlier: 1136214245 - 3600 = 1136210645. A comma is accepted before the fraction but
  // printed as a dot, and digits after the ninth are dropped. Times before 1970 have negative
  // seconds.
  const std::vector<RoundTripCase> cases = {
      {"2006-01-02T15:04:05Z", 1136214245, 0, 0, "2006-01-02T15:04:05Z"},
      {"2006-01-02T17:04:05+02:00", 1136214245, 0, 7200, "2006-01-02T17:04:05+02:00"},
      {"2006-01-02T11:34:05-03:30", 1136214245, 0, -12600, "2006-01-02T11:34:05-03:30"},
      {"2006-01-02T15:04:05+00:00", 1136214245, 0, 0, "2006-01-02T15:04:05Z"},
      {"2006-01-02T15:04:05.5Z", 1136214245, 500000000, 0, "2006-01-02T15:04:05.5Z"},
      {"2006-01-02T15:04:05,25Z", 1136214245, 250000000, 0, "2006-01-02T15:04:05.25Z"},
      {"2006-01-02T15:04:05.123456789+01:00", 1136210645, 123456789, 3600,
       "2006-01-02T15:04:05.123456789+01:00"},
      {"2006-01-02T15:04:05.1234567891Z", 1136214245, 123456789, 0, "2006-01-02T15:04:05.123456789Z"},
      {"2024-02-29T00:00:00Z", 1709164800, 0, 0, "2024-02-29T00:00:00Z"},
      {"1960-06-01T00:00:00Z", -302486400, 0, 0, "1960-06-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    auto t = parseRFC3339(c.text);
    ASSERT_TRUE(t) << c.text << ": " << t.error().message();
    EXPECT_EQ(t->utcSeconds.time_since_epoch().count(), c.unixSeconds) << c.text;
    EXPECT_EQ(t->nanos, c.nanos) << c.text;
    EXPECT_EQ(t->offsetSeconds, c.offset) << c.text;
    EXPECT_EQ(formatRFC3339Nano(*t), c.formatted);
  }
}

TEST(ParseRFC3339Test, ReadsGoZeroTime) {
  auto zero = parseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(zero);
  EXPECT_TRUE(zero->isZero());
}

TEST(ParseRFC3339Test, RejectsWithGoMessages) {
  // The first quoted text after the layout is what was left when reading stopped, the second the
  // layout element expected there. With "2024-3-05" the year and dash are consumed and the
  // two-digit month fails at "3-05". Well-formed fields with impossible values get a range message
  // without the layout instead, and the day is checked against the month and year, so 29 February
  // fails in 2023.
  const std::string layout = R"( as "2006-01-02T15:04:05Z07:00": cannot parse )";
  const std::vector<ErrorCase> cases = {
      {"", R"(parsing time "")" + layout + R"("" as "2006")"},
      {"2024-03-05", R"(parsing time "2024-03-05")" + layout + R"("" as "T")"},
      {"2024-03-05 10:20:30Z", R"(parsing time "2024-03-05 10:20:30Z")" + layout + R"(" 10:20:30Z" as "T")"},
      {"2024-3-05T10:20:30Z",
       R"(parsing time "2024-3-05T10:20:30Z")" + layout + R"("3-05T10:20:30Z" as "01")"},
      {"2024-03-05T10:20:30", R"(parsing time "2024-03-05T10:20:30")" + layout + R"("" as "Z07:00")"},
      {"2024-03-05T10:20:30.Z", R"(parsing time "2024-03-05T10:20:30.Z")" + layout + R"(".Z" as "Z07:00")"},
      {"2024-03-05T10:20:30+0200",
       R"(parsing time "2024-03-05T10:20:30+0200")" + layout + R"("+0200" as "Z07:00")"},
      {"2024-03-05T10:20:30Zjunk", R"(parsing time "2024-03-05T10:20:30Zjunk": extra text: "junk")"},
      {"2024-13-05T10:20:30Z", R"(parsing time "2024-13-05T10:20:30Z": month out of range)"},
      {"2023-02-29T10:20:30Z", R"(parsing time "2023-02-29T10:20:30Z": day out of range)"},
      {"2024-03-05T24:00:00Z", R"(parsing time "2024-03-05T24:00:00Z": hour out of range)"},
      {"2024-03-05T10:60:00Z", R"(parsing time "2024-03-05T10:60:00Z": minute out of range)"},
      {"2024-03-05T10:20:60Z", R"(parsing time "2024-03-05T10:20:60Z": second out of range)"},
  };
  for (const auto& c : cases) {
    auto t = parseRFC3339(c.text);
    // Stops at a text that was accepted, because the line below may only ask for the error when
    // there is one.
    ASSERT_FALSE(t) << c.text;
    EXPECT_EQ(t.error().message(), c.want);
  }
}

}  // namespace
}  // namespace korva
