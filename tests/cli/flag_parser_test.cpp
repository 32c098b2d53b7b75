/*
 * Checks the flag grammar from argument words to typed values, through one helper that every test
 * calls. parse() registers flags over the fields of a Parsed, runs parseFlags() and returns either
 * the filled struct with the leftover words or the parser's error. The tests compare values,
 * positional words or exact error text. Each call builds a new FlagSet and Parsed, so no table row
 * affects the next.
 */
#include "cli/flag_parser.h"

#include <gtest/gtest.h>

namespace korva::cli {
namespace {

// A command's flags of every kind, parsed from one argument list.
struct Parsed {
  bool verbose = false, all = false;
  std::string host;
  std::vector<std::string> labels;
  int count = 0;
  std::int64_t size = 0;
  std::chrono::nanoseconds timeout{};
  std::vector<std::string> positional;
};

Result<Parsed> parse(std::vector<std::string> arguments) {
  // The flags hold pointers into this object, so it has to stay in place until parseFlags()
  // returns.
  Parsed p;
  FlagSet flags;
  flags.addBool("verbose", &p.verbose, false, "").withShorthand('v');
  flags.addBool("all", &p.all, false, "").withShorthand('a');
  flags.addString("host", &p.host, "example.org", "").withShorthand('H');
  flags.addStringArray("label", &p.labels, "");
  flags.addInt("count", &p.count, 3, "").withShorthand('n');
  flags.addInt64("size", &p.size, 0, "");
  flags.addDuration("timeout", &p.timeout, std::chrono::seconds(5), "");
  auto positional = parseFlags(FlagScope({&flags}), arguments);
  // Values stored before the faulty word are dropped with p; the caller gets the error alone.
  if (!positional) return fail(positional.error());
  p.positional = *positional;
  return p;
}

// Flags and words may mix until "--", which is itself dropped and turns the later --verbose into a
// plain word. A bool flag leaves the next word alone, so "two" after -v is positional. The comma
// in "x,y" does not split the label, and a repeated --label appends.
TEST(FlagParser, AcceptsPflagGrammar) {
  auto p = parse({"one", "--host", "a.example", "-v", "two", "--count=7", "--label", "x,y", "--label=z",
                  "--size", "0x10", "--timeout", "1m30s", "--", "--verbose", "-"});
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->host, "a.example");
  EXPECT_TRUE(p->verbose);
  EXPECT_EQ(p->count, 7);
  EXPECT_EQ(p->labels, (std::vector<std::string>{"x,y", "z"}));
  EXPECT_EQ(p->size, 16);
  EXPECT_EQ(p->timeout, std::chrono::seconds(90));
  EXPECT_EQ(p->positional, (std::vector<std::string>{"one", "two", "--verbose", "-"}));
}

// The defaults come from registration, not from the struct: count starts as 0 in Parsed but reads
// 3 here.
TEST(FlagParser, DefaultsStayWhenFlagsAreAbsent) {
  auto p = parse({});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->host, "example.org");
  EXPECT_EQ(p->count, 3);
  EXPECT_EQ(p->timeout, std::chrono::seconds(5));
  EXPECT_FALSE(p->verbose);
}

TEST(FlagParser, OneLetterForms) {
  struct Case {
    std::vector<std::string> args;
    bool verbose, all;
    int count;
    std::string host;
  };
  // Switches can share one dash, and a letter that takes a value uses up the rest of its word. In
  // -van5, v and a are set and n receives 5; in -n=4 the equals sign is dropped, giving 4.
  const Case cases[] = {
      {{"-va"}, true, true, 3, "example.org"},
      {{"-van5"}, true, true, 5, "example.org"},
      {{"-n", "9"}, false, false, 9, "example.org"},
      {{"-n=4"}, false, false, 4, "example.org"},
      {{"-Hx.org"}, false, false, 3, "x.org"},
      {{"--verbose=false", "-a"}, false, true, 3, "example.org"},
  };
  for (const Case& c : cases) {
    auto p = parse(c.args);
    ASSERT_TRUE(p) << c.args[0] << ": " << p.error().message();
    EXPECT_EQ(p->verbose, c.verbose) << c.args[0];
    EXPECT_EQ(p->all, c.all) << c.args[0];
    EXPECT_EQ(p->count, c.count) << c.args[0];
    EXPECT_EQ(p->host, c.host) << c.args[0];
  }
}

// The message quotes the word at fault, without the value for an unknown --bogus=1. Flags with a
// shorthand are named by both forms, as "-n, --count", others by the long form alone. 99999999999
// is well formed but too large for the int behind --count.
TEST(FlagParser, ReportsMalformedFlagsInPflagWords) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--bogus"}, "unknown flag: --bogus"},
      {{"--bogus=1"}, "unknown flag: --bogus"},
      {{"-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"-vx"}, "unknown shorthand flag: 'x' in -vx"},
      {{"--host"}, "flag needs an argument: --host"},
      {{"-n"}, "flag needs an argument: 'n' in -n"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"--count", "abc"},
       "invalid argument \"abc\" for \"-n, --count\" flag: strconv.ParseInt: parsing \"abc\": invalid "
       "syntax"},
      {{"--count", "99999999999"},
       "invalid argument \"99999999999\" for \"-n, --count\" flag: strconv.ParseInt: parsing "
       "\"99999999999\": "
       "value out of range"},
      {{"--verbose=maybe"},
       "invalid argument \"maybe\" for \"-v, --verbose\" flag: strconv.ParseBool: parsing \"maybe\": invalid "
       "syntax"},
      {{"--timeout", "5"},
       "invalid argument \"5\" for \"--timeout\" flag: time: missing unit in duration \"5\""},
  };
  for (const auto& [args, message] : cases) {
    auto p = parse(args);
    ASSERT_FALSE(p) << args[0];
    EXPECT_EQ(p.error().message(), message);
  }
}

// A leading 0 alone means octal, so 017 is 1*8+7 = 15, the same as 0o17. An underscore may also
// follow a base prefix, as in 0x_ff. INT64_MIN has a magnitude one above the largest positive
// value, so it catches parsing that negates at the end.
TEST(FlagParser, IntegersFollowGoBasePrefixes) {
  const std::pair<std::string, std::int64_t> cases[] = {
      {"0", 0},
      {"-12", -12},
      {"+5", 5},
      {"0x1F", 31},
      {"0o17", 15},
      {"017", 15},
      {"0b101", 5},
      {"1_000", 1000},
      {"1__0", -1},
      {"_1", -1},
      {"1_", -1},
      {"0x_ff", 255},
      {"-9223372036854775808", INT64_MIN},
  };
  for (const auto& [text, want] : cases) {
    // The text is a separate word, which shows that --size takes -12 as its value despite the
    // leading dash.
    auto p = parse({"--size", text});
    // Here -1 marks a text that must be rejected, so the table cannot hold -1 as a real result.
    if (want == -1) {
      EXPECT_FALSE(p) << text;  // underscores only between digits
      continue;
    }
    ASSERT_TRUE(p) << text << ": " << p.error().message();
    EXPECT_EQ(p->size, want) << text;
  }
}

}  // namespace
}  // namespace korva::cli
