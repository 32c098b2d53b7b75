/*
 * Parses and prints durations and RFC 3339 times with Go's syntax and error messages. Durations
 * are handled as unsigned nanosecond magnitudes with the sign applied separately, so that the most
 * negative 64-bit value can be both read and printed. Times are held as UTC seconds, nanoseconds
 * and a zone offset: civil adds the offset before printing, and RFC3339Reader subtracts it after
 * parsing. Both parsers consume the front of a view piece by piece and keep the original text for
 * their messages.
 */
#include "base/time.h"

#include <fmt/format.h>

#include <ctime>
#include <optional>

namespace korva {

namespace {

using std::chrono::nanoseconds;

constexpr std::uint64_t kMaxMagnitude = std::uint64_t{1} << 63;  // |INT64_MIN|

// Go's time package quotes what it cannot parse with every byte of a non-ASCII or control character
// written as \xNN.
std::string timeQuote(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c >= 0x80 || c < ' ') {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += static_cast<char>(c);
  }
  return out + '"';
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The leading [0-9]* of text; nothing on overflow past 2^63.
std::optional<std::uint64_t> leadingInt(std::string_view& text) {
  // Without any digit the result is 0 and text stays as it was; the caller tells this from a
  // written 0 by the unchanged size.
  std::uint64_t x = 0;
  size_t i = 0;
  for (; i < text.size() && isDigit(text[i]); ++i) {
    // Testing before the multiplication keeps x * 10 plus a digit within 64 bits; the test after
    // it then catches what lies above 2^63.
    if (x > kMaxMagnitude / 10) return std::nullopt;
    x = x * 10 + static_cast<std::uint64_t>(text[i] - '0');
    if (x > kMaxMagnitude) return std::nullopt;
  }
  text.remove_prefix(i);
  return x;
}

// For the digits "25" behind a point, digits is 25 and scale is 100.
struct Fraction {
  std::uint64_t digits = 0;
  double scale = 1;  // value = digits / scale
};

// The leading [0-9]* after a decimal point; digits beyond 63 bits of precision are skipped.
Fraction leadingFraction(std::string_view& text) {
  Fraction f;
  bool overflow = false;
  size_t i = 0;
  for (; i < text.size() && isDigit(text[i]); ++i) {
    // Digits that no longer fit are still consumed, so that the unit is found behind them, but
    // they change neither digits nor scale.
    if (overflow) continue;
    if (f.digits > (kMaxMagnitude - 1) / 10) {
      overflow = true;
      continue;
    }
    const std::uint64_t next = f.digits * 10 + static_cast<std::uint64_t>(text[i] - '0');
    if (next > kMaxMagnitude) {
      overflow = true;
      continue;
    }
    f.digits = next;
    f.scale *= 10;
  }
  text.remove_prefix(i);
  return f;
}

std::optional<std::uint64_t> unitNanos(std::string_view unit) {
  if (unit == "ns") return 1;
  // Microseconds may be written with a plain u, the micro sign U+00B5 or the Greek letter mu
  // U+03BC.
  if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") return 1'000;
  if (unit == "ms") return 1'000'000;
  if (unit == "s") return 1'000'000'000;
  if (unit == "m") return 60'000'000'000;
  if (unit == "h") return 3'600'000'000'000;
  return std::nullopt;
}

}  // namespace

// Reads an optional sign and then groups of number and unit, which are added up: "1h30m" is 3600 s
// + 1800 s, the same as "1.5h". A single "0", signed or not, is the only number accepted without a
// unit.
Result<nanoseconds> parseDuration(std::string_view text) {
  const std::string_view original = text;
  const auto invalid = [&] { return failf("time: invalid duration {}", timeQuote(original)); };
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text == "0") return nanoseconds{0};
  if (text.empty()) return invalid();

  std::uint64_t total = 0;
  while (!text.empty()) {
    if (!(text[0] == '.' || isDigit(text[0]))) return invalid();
    const size_t before = text.size();
    const auto whole = leadingInt(text);
    if (!whole) return invalid();
    // Comparing sizes shows whether digits were read on either side of the point: ".5s" and "5.s"
    // pass, ".s" does not.
    const bool hasWhole = text.size() != before;
    Fraction fraction;
    bool hasFraction = false;
    if (!text.empty() && text[0] == '.') {
      text.remove_prefix(1);
      const size_t afterPoint = text.size();
      fraction = leadingFraction(text);
      hasFraction = text.size() != afterPoint;
    }
    if (!hasWhole && !hasFraction) return invalid();

    // The unit reaches to the next digit or point, so a sign in the middle becomes part of it:
    // "1h-5m" fails with the unknown unit "h-".
    size_t unitLength = 0;
    while (unitLength < text.size() && text[unitLength] != '.' && !isDigit(text[unitLength])) ++unitLength;
    if (unitLength == 0) return failf("time: missing unit in duration {}", timeQuote(original));
    const std::string_view unitText = text.substr(0, unitLength);
    text.remove_prefix(unitLength);
    const auto unit = unitNanos(unitText);
    if (!unit) {
      return failf("time: unknown unit {} in duration {}", timeQuote(unitText), timeQuote(original));
    }

    // Dividing the limit instead of multiplying first keeps the check itself from overflowing. For
    // hours the largest whole number that passes is 2562047.
    if (*whole > kMaxMagnitude / *unit) return invalid();
    std::uint64_t value = *whole * *unit;
    // For "1.5h" digits is 5 and scale is 10, which adds 5 * (3.6e12 / 10) = 1.8e12 ns. The cast
    // drops anything smaller than a nanosecond.
    if (fraction.digits > 0) {
      // A double is exact enough here: the fraction of even an hour stays below 2^53 nanoseconds.
      value += static_cast<std::uint64_t>(static_cast<double>(fraction.digits) *
                                          (static_cast<double>(*unit) / fraction.scale));
      if (value > kMaxMagnitude) return invalid();
    }
    total += value;
    if (total > kMaxMagnitude) return invalid();
  }
  // Subtracting in unsigned arithmetic lets the magnitude 2^63 become INT64_MIN. A positive value
  // has to stay one below that, hence the further check after this line.
  if (negative) return nanoseconds{static_cast<std::int64_t>(0 - total)};
  if (total > kMaxMagnitude - 1) return invalid();
  return nanoseconds{static_cast<std::int64_t>(total)};
}

namespace {

// value / 10^precision with the fraction's trailing zeros dropped (and the point when nothing is left).
std::string decimal(std::uint64_t value, int precision) {
  // With value 1500 and precision 3 the divisor is 1000, the whole part 1 and the fraction 500,
  // which is printed as "1.5".
  std::uint64_t divisor = 1;
  for (int i = 0; i < precision; ++i) divisor *= 10;
  std::string out = fmt::format("{}", value / divisor);
  std::uint64_t fraction = value % divisor;
  if (fraction == 0) return out;
  // Shrinks with every zero dropped, so that zeros at the front of the fraction survive: 1050 at
  // precision 3 leaves 5 with width 2, printed as "1.05".
  int digits = precision;
  while (fraction % 10 == 0) fraction /= 10, --digits;
  return fmt::format("{}.{:0{}}", out, fraction, digits);
}

}  // namespace

// Below one second a single unit is used, with a fraction where needed: 1500000 ns is "1.5ms".
// From one second on, hours, minutes and seconds are combined, and once a larger unit is present
// the smaller ones are written even when zero: one hour is "1h0m0s".
std::string formatDuration(nanoseconds d) {
  const std::int64_t count = d.count();
  if (count == 0) return "0s";
  // Negating after the cast to unsigned is well defined for INT64_MIN too, whose magnitude no
  // signed 64-bit value can hold.
  const std::uint64_t u =
      count < 0 ? 0 - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);
  std::string out = count < 0 ? "-" : "";
  if (u < 1'000) return out + fmt::format("{}ns", u);
  if (u < 1'000'000) return out + decimal(u, 3) + "\u00b5s";
  if (u < 1'000'000'000) return out + decimal(u, 6) + "ms";

  const std::uint64_t seconds = u / 1'000'000'000;
  // The seconds within the minute and the rest below a second are joined as nanoseconds: 90.5 s
  // gives 30500000000, printed as "30.5s" behind "1m".
  const std::string secondsText = decimal((seconds % 60) * 1'000'000'000 + u % 1'000'000'000, 9) + "s";
  const std::uint64_t minutes = seconds / 60;
  if (minutes == 0) return out + secondsText;
  const std::uint64_t hours = minutes / 60;
  if (hours == 0) return out + fmt::format("{}m", minutes) + secondsText;
  return out + fmt::format("{}h{}m", hours, minutes % 60) + secondsText;
}

Timestamp inUtc(Clock::TimePoint t) {
  // Rounds towards the past, not towards zero, so nanos is never negative: a quarter of a second
  // before 1970 is second -1 with 750000000 ns.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(t);
  return {.utcSeconds = std::chrono::sys_seconds{seconds.time_since_epoch()},
          .nanos = static_cast<std::int32_t>(std::chrono::duration_cast<nanoseconds>(t - seconds).count()),
          .offsetSeconds = 0};
}

Timestamp inLocal(Clock::TimePoint t) {
  Timestamp stamp = inUtc(t);
  const std::time_t seconds = stamp.utcSeconds.time_since_epoch().count();
  std::tm fields{};
  // Only the offset in force at that moment is added; the instant itself stays in UTC. If the
  // conversion fails the offset remains 0 and the time prints as UTC.
  if (localtime_r(&seconds, &fields)) stamp.offsetSeconds = static_cast<std::int32_t>(fields.tm_gmtoff);
  return stamp;
}

// As Go's Time.Sub, a difference beyond what nanoseconds hold (about 292 years) is the largest or smallest
// value instead of an overflow.
nanoseconds operator-(const Timestamp& a, const Timestamp& b) {
  // The zone offsets play no part, as both sides count seconds in UTC.
  const std::int64_t seconds = (a.utcSeconds - b.utcSeconds).count();
  std::int64_t whole = 0, total = 0;
  // The sign of seconds is enough to pick the limit: an overflow takes billions of seconds, which
  // the nanosecond parts cannot turn the other way.
  if (__builtin_mul_overflow(seconds, std::int64_t{1'000'000'000}, &whole) ||
      __builtin_add_overflow(whole, std::int64_t{a.nanos} - b.nanos, &total))
    return seconds < 0 ? nanoseconds::min() : nanoseconds::max();
  return nanoseconds{total};
}

namespace {

struct CivilTime {
  std::chrono::year_month_day date;
  std::chrono::hh_mm_ss<std::chrono::seconds> time;
};

CivilTime civil(const Timestamp& t) {
  // Shifting by the offset first makes the date local as well: 23:30 UTC at +01:00 falls on the
  // next day. Flooring to the day then keeps the time of day from being negative before 1970.
  const auto local = t.utcSeconds + std::chrono::seconds{t.offsetSeconds};
  const auto day = std::chrono::floor<std::chrono::days>(local);
  return {std::chrono::year_month_day{day}, std::chrono::hh_mm_ss{local - day}};
}

std::string offsetText(std::int32_t offsetSeconds) {
  if (offsetSeconds == 0) return "Z";
  // The sign is printed separately, so the division works on a positive number: -19800 gives 330
  // minutes and "-05:30". Seconds beyond a full minute are dropped.
  const int minutes = (offsetSeconds < 0 ? -offsetSeconds : offsetSeconds) / 60;
  return fmt::format("{}{:02}:{:02}", offsetSeconds < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

}  // namespace

// Replaces Go's tokens for year, month, day, hour, minute and second wherever they occur in layout
// and copies other bytes unchanged. Zone tokens are not recognised, so the RFC 3339 functions
// append offsetText themselves.
std::string formatTime(const Timestamp& t, std::string_view layout) {
  const CivilTime c = civil(t);
  std::string out;
  while (!layout.empty()) {
    // Consumes the token only when it matches, so the chain below can try one after another at the
    // same position.
    const auto take = [&](std::string_view token) {
      if (!layout.starts_with(token)) return false;
      layout.remove_prefix(token.size());
      return true;
    };
    if (take("2006")) {
      fmt::format_to(std::back_inserter(out), "{:04}", static_cast<int>(c.date.year()));
    } else if (take("01")) {
      fmt::format_to(std::back_inserter(out), "{:02}", static_cast<unsigned>(c.date.month()));
    } else if (take("02")) {
      fmt::format_to(std::back_inserter(out), "{:02}", static_cast<unsigned>(c.date.day()));
    } else if (take("15")) {
      fmt::format_to(std::back_inserter(out), "{:02}", c.time.hours().count());
    } else if (take("04")) {
      fmt::format_to(std::back_inserter(out), "{:02}", c.time.minutes().count());
    } else if (take("05")) {
      fmt::format_to(std::back_inserter(out), "{:02}", c.time.seconds().count());
    } else {
      out += layout.front();
      layout.remove_prefix(1);
    }
  }
  return out;
}

std::string formatRFC3339(const Timestamp& t) {
  return formatTime(t, "2006-01-02T15:04:05") + offsetText(t.offsetSeconds);
}

std::string formatRFC3339Nano(const Timestamp& t) {
  std::string out = formatTime(t, "2006-01-02T15:04:05");
  // For 250000000 ns decimal returns "0.25"; cutting its first character leaves ".25" to follow
  // the seconds.
  if (t.nanos != 0) out += decimal(static_cast<std::uint64_t>(t.nanos), 9).substr(1);
  return out + offsetText(t.offsetSeconds);
}

namespace {

// Only quoted in error messages; the order of elements that is really accepted is fixed in read.
constexpr std::string_view kRFC3339Layout = "2006-01-02T15:04:05Z07:00";

// Reads text element by element, failing with Go's time.Parse messages.
class RFC3339Reader {
 public:
  explicit RFC3339Reader(std::string_view text) : original_(text), rest_(text) {}

  // Consumes the whole text before checking the ranges of date and time, so trailing text is
  // reported ahead of a month 13. The helpers share rest_, which makes the order of these calls
  // the grammar.
  Result<Timestamp> read() {
    using namespace std::chrono;
    int yearValue = 0, monthValue = 0, dayValue = 0, hour = 0, minute = 0, second = 0;
    if (auto s = number(4, "2006", yearValue); !s) return fail(s.error());
    if (auto s = literal('-', "-"); !s) return fail(s.error());
    if (auto s = number(2, "01", monthValue); !s) return fail(s.error());
    if (auto s = literal('-', "-"); !s) return fail(s.error());
    if (auto s = number(2, "02", dayValue); !s) return fail(s.error());
    if (auto s = literal('T', "T"); !s) return fail(s.error());
    if (auto s = number(2, "15", hour); !s) return fail(s.error());
    if (auto s = literal(':', ":"); !s) return fail(s.error());
    if (auto s = number(2, "04", minute); !s) return fail(s.error());
    if (auto s = literal(':', ":"); !s) return fail(s.error());
    if (auto s = number(2, "05", second); !s) return fail(s.error());
    const std::int32_t nanos = fraction();
    auto offset = zone();
    if (!offset) return fail(offset.error());
    if (!rest_.empty())
      return failf("parsing time {}: extra text: {}", timeQuote(original_), timeQuote(rest_));

    const year_month_day date{year{yearValue}, month{static_cast<unsigned>(monthValue)},
                              day{static_cast<unsigned>(dayValue)}};
    // Tested ahead of the full date, which is also invalid when the month is. What fails after
    // that is the day, such as February 30.
    if (!date.month().ok()) return outOfRange("month");
    if (!date.ok()) return outOfRange("day");
    if (hour > 23) return outOfRange("hour");
    if (minute > 59) return outOfRange("minute");
    if (second > 59) return outOfRange("second");
    const auto local = sys_days{date} + hours{hour} + minutes{minute} + seconds{second};
    // Local time minus the offset is UTC: 12:00 at +02:00 is stored as 10:00 with offset 7200.
    return Timestamp{.utcSeconds = local - seconds{*offset}, .nanos = nanos, .offsetSeconds = *offset};
  }

 private:
  Error cannotParse(std::string_view element) const {
    // The helpers advance rest_ only past what they accepted, so it still begins with the element
    // that failed.
    return errorf("parsing time {} as {}: cannot parse {} as {}", timeQuote(original_),
                  timeQuote(kRFC3339Layout), timeQuote(rest_), timeQuote(element));
  }
  std::unexpected<Error> outOfRange(std::string_view field) const {
    return failf("parsing time {}: {} out of range", timeQuote(original_), field);
  }

  Status number(size_t digits, std::string_view element, int& value) {
    // Exactly this many digits are required, so a month written as "1-" fails instead of being
    // read as 1.
    if (rest_.size() < digits) return fail(cannotParse(element));
    value = 0;
    for (size_t i = 0; i < digits; ++i) {
      if (!isDigit(rest_[i])) return fail(cannotParse(element));
      value = value * 10 + (rest_[i] - '0');
    }
    rest_.remove_prefix(digits);
    return {};
  }

  Status literal(char c, std::string_view element) {
    if (rest_.empty() || rest_[0] != c) return fail(cannotParse(element));
    rest_.remove_prefix(1);
    return {};
  }

  // An optional "." or "," and digits; digits beyond the ninth are read and ignored.
  std::int32_t fraction() {
    // A point without a digit behind it is left unread; zone then rejects it, as it is neither "Z"
    // nor a sign.
    if (rest_.size() < 2 || (rest_[0] != '.' && rest_[0] != ',') || !isDigit(rest_[1])) return 0;
    rest_.remove_prefix(1);
    std::int32_t nanos = 0;
    int digits = 0;
    for (; !rest_.empty() && isDigit(rest_[0]); rest_.remove_prefix(1)) {
      if (digits < 9) nanos = nanos * 10 + (rest_[0] - '0'), ++digits;
    }
    // Scales what was read up to nine digits: ".25" is 25 after two digits, and seven more factors
    // of ten make it 250000000.
    for (; digits < 9; ++digits) nanos *= 10;
    return nanos;
  }

  // "Z" or ±hh:mm, as seconds east of UTC.
  Result<std::int32_t> zone() {
    constexpr std::string_view element = "Z07:00";
    if (!rest_.empty() && rest_[0] == 'Z') {
      rest_.remove_prefix(1);
      return 0;
    }
    const std::string_view z = rest_;
    // The length is tested first, so that the fixed positions behind it can be read.
    if (z.size() < 6 || (z[0] != '+' && z[0] != '-') || !isDigit(z[1]) || !isDigit(z[2]) || z[3] != ':' ||
        !isDigit(z[4]) || !isDigit(z[5])) {
      return fail(cannotParse(element));
    }
    const int hours = (z[1] - '0') * 10 + (z[2] - '0');
    const int minutes = (z[4] - '0') * 10 + (z[5] - '0');
    if (hours > 23 || minutes > 59) return outOfRange("time zone offset");
    rest_.remove_prefix(6);
    // "-05:30" gives (5 * 60 + 30) * 60 = 19800, returned as -19800.
    const std::int32_t seconds = (hours * 60 + minutes) * 60;
    return z[0] == '-' ? -seconds : seconds;
  }

  std::string_view original_;
  std::string_view rest_;
};

}  // namespace

Result<Timestamp> parseRFC3339(std::string_view text) { return RFC3339Reader(text).read(); }

}  // namespace korva
