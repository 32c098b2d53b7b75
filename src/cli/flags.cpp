/*
 * Defines flags that write straight into caller-owned variables. Each add method puts its target
 * into the starting state, records the kind and help text, and gives the flag a setter that
 * converts text and stores the result; text that fails to parse leaves the target untouched. The
 * setters keep raw pointers, so a target must live as long as its flag can be set. The find
 * methods hand out the stored flags, which the argument parser then sets.
 */
#include "cli/flags.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "base/strings.h"
#include "base/time.h"

namespace korva::cli {
namespace {

// strconv.ParseInt(text, 0, 64) as Go reads it: sign, 0x/0o/0b/0 prefixes, underscores between digits.
Result<std::int64_t> parseGoInt(std::string_view text, std::int64_t min, std::int64_t max) {
  auto syntax = [&] { return failf("strconv.ParseInt: parsing {}: invalid syntax", goQuote(text)); };
  auto range = [&] { return failf("strconv.ParseInt: parsing {}: value out of range", goQuote(text)); };
  // Only s is cut down; text stays whole because the errors quote the full input.
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  bool prefixed = s.size() >= 2 && s[0] == '0';  // a base prefix (or octal's 0) counts as a digit
  if (prefixed) {
    // Setting bit 0x20 folds X, O and B to lower case. A leading 0 without one of these letters
    // means octal: "017" becomes "17" in base 8, which is 15.
    char p = static_cast<char>(s[1] | 0x20);
    base = p == 'x' ? 16 : p == 'o' ? 8 : p == 'b' ? 2 : 8;
    s.remove_prefix(p == 'x' || p == 'o' || p == 'b' ? 2 : 1);
  }
  // Underscores may separate digits (or follow a base prefix), nothing else.
  std::string digits;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '_') {
      digits.push_back(s[i]);
      continue;
    }
    // An underscore in first place is accepted only behind a prefix, so "0x_1F" passes, while
    // "_1", "1_" and "1__0" fail.
    bool afterDigit = i > 0 ? s[i - 1] != '_' : prefixed;
    if (!afterDigit || i + 1 == s.size() || s[i + 1] == '_') return syntax();
  }
  if (digits.empty() || digits[0] == '+' || digits[0] == '-') return syntax();
  unsigned long long magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  // On overflow from_chars still moves past all matching digits, so an early stop means a
  // character foreign to the base. Testing this first makes an overlong number with a stray letter
  // a syntax error, not a range error.
  if (end != digits.data() + digits.size()) return syntax();
  if (ec == std::errc::result_out_of_range) return range();
  if (negative) {
    // Negating min directly would overflow for the smallest int64, so the limit is built in two
    // steps: for a min of -2147483648 it is 2147483647 + 1.
    if (magnitude > static_cast<unsigned long long>(-(min + 1)) + 1) return range();
    // Taking 1 off before the cast lets 9223372036854775808 fit into int64; zero is split off
    // because 0 - 1 would wrap around.
    return magnitude == 0 ? 0 : -static_cast<std::int64_t>(magnitude - 1) - 1;
  }
  if (magnitude > static_cast<unsigned long long>(max)) return range();
  return static_cast<std::int64_t>(magnitude);
}

Result<bool> parseGoBool(std::string_view text) {
  static constexpr std::string_view truths[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view lies[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::ranges::find(truths, text) != std::end(truths)) return true;
  if (std::ranges::find(lies, text) != std::end(lies)) return false;
  return failf("strconv.ParseBool: parsing {}: invalid syntax", goQuote(text));
}

Flag makeFlag(std::string name, FlagKind kind, std::string usage) {
  Flag flag;
  flag.name = std::move(name);
  flag.kind = kind;
  flag.usage = std::move(usage);
  return flag;
}

// The parser gets the limits of Int, so the narrowing cast in the setter cannot lose bits: with a
// 32-bit int, "2147483648" is a range error. A zero default adds no defaultText.
template <typename Int>
Flag integerFlag(std::string name, Int* target, Int defaultValue, std::string usage, FlagKind kind) {
  *target = defaultValue;
  Flag flag = makeFlag(std::move(name), kind, std::move(usage));
  if (defaultValue != 0) flag.defaultText = std::to_string(defaultValue);
  flag.set = [target](std::string_view text) -> Status {
    auto value = parseGoInt(text, std::numeric_limits<Int>::min(), std::numeric_limits<Int>::max());
    if (!value) return fail(value.error());
    *target = static_cast<Int>(*value);
    return {};
  };
  return flag;
}

}  // namespace

std::string Flag::typeName() const {
  switch (kind) {
    case FlagKind::Bool:
      return "";
    case FlagKind::String:
      return "string";
    case FlagKind::StringArray:
      return "stringArray";
    case FlagKind::Int:
      return "int";
    case FlagKind::Int64:
      return "int";
    case FlagKind::Duration:
      return "duration";
  }
  return "";
}

// Flags sit behind unique_ptr, so this reference and the pointers from find stay valid as more
// flags are added.
Flag& FlagSet::add(Flag flag) {
  flags_.push_back(std::make_unique<Flag>(std::move(flag)));
  return *flags_.back();
}

Flag& FlagSet::addBool(std::string name, bool* target, bool defaultValue, std::string usage) {
  *target = defaultValue;
  Flag flag = makeFlag(std::move(name), FlagKind::Bool, std::move(usage));
  if (defaultValue) flag.defaultText = "true";
  flag.set = [target](std::string_view text) -> Status {
    auto value = parseGoBool(text);
    if (!value) return fail(value.error());
    *target = *value;
    return {};
  };
  return add(std::move(flag));
}

Flag& FlagSet::addString(std::string name, std::string* target, std::string defaultValue, std::string usage) {
  Flag flag = makeFlag(std::move(name), FlagKind::String, std::move(usage));
  // Must come before the next line, which moves defaultValue away.
  if (!defaultValue.empty()) flag.defaultText = "\"" + defaultValue + "\"";
  *target = std::move(defaultValue);
  flag.set = [target](std::string_view text) -> Status {
    *target = std::string(text);
    return {};
  };
  return add(std::move(flag));
}

Flag& FlagSet::addStringArray(std::string name, std::vector<std::string>* target, std::string usage) {
  target->clear();
  Flag flag = makeFlag(std::move(name), FlagKind::StringArray, std::move(usage));
  flag.set = [target](std::string_view text) -> Status {
    // Repeated flags add up: "--x a --x b" gives {"a", "b"}. The text is not split, so "a,b" is
    // one element.
    target->emplace_back(text);
    return {};
  };
  return add(std::move(flag));
}

Flag& FlagSet::addInt(std::string name, int* target, int defaultValue, std::string usage) {
  return add(integerFlag(std::move(name), target, defaultValue, std::move(usage), FlagKind::Int));
}

Flag& FlagSet::addInt64(std::string name, std::int64_t* target, std::int64_t defaultValue,
                        std::string usage) {
  return add(integerFlag(std::move(name), target, defaultValue, std::move(usage), FlagKind::Int64));
}

Flag& FlagSet::addDuration(std::string name, std::chrono::nanoseconds* target,
                           std::chrono::nanoseconds defaultValue, std::string usage) {
  *target = defaultValue;
  Flag flag = makeFlag(std::move(name), FlagKind::Duration, std::move(usage));
  if (defaultValue.count() != 0) flag.defaultText = formatDuration(defaultValue);
  flag.set = [target](std::string_view text) -> Status {
    auto value = parseDuration(text);
    if (!value) return fail(value.error());
    *target = *value;
    return {};
  };
  return add(std::move(flag));
}

// A const set still hands out mutable flags, which is how parseFlags can set them through a const
// FlagScope. Adding does not check for duplicates; of two equal names the first one added is
// found.
Flag* FlagSet::find(std::string_view name) const {
  for (auto& flag : flags_)
    if (flag->name == name) return flag.get();
  return nullptr;
}

Flag* FlagSet::findShorthand(char letter) const {
  for (auto& flag : flags_)
    if (flag->shorthand == letter) return flag.get();
  return nullptr;
}

// An unknown name counts as unchanged.
bool FlagSet::changed(std::string_view name) const {
  const Flag* flag = find(name);
  return flag && flag->changed;
}

// The pointers refer to flags owned by this set, so they must not outlive it.
std::vector<const Flag*> FlagSet::sorted() const {
  std::vector<const Flag*> result;
  for (auto& flag : flags_) result.push_back(flag.get());
  std::ranges::sort(result, {}, &Flag::name);
  return result;
}

}  // namespace korva::cli
