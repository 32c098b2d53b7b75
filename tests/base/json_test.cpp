/*
 * Holds the JSON layer over nlohmann's ordered_json to the bytes and error texts of Go's
 * encoding/json. The encoder is fed values, raw fragments and the output of the Object builder. In
 * the other direction, decode parses text and hands a Reader to the readJson overload declared
 * beside each struct, which names the fields to fill; nested structs and lists go through the same
 * overloads. A type error doesn't stop that reading, so the tests check the status and the filled
 * fields together.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace korva::json {
namespace {

using nlohmann::ordered_json;

// The name becomes part of the test's name, so it may hold just letters, digits and underscores
// and has to be unique within its suite. The wanted text is compared byte for byte.
struct EncodeCase {
  const char* name;
  ordered_json value;
  std::string want;
};

class EncodeTest : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(EncodeTest, WritesGoBytes) { EXPECT_EQ(encode(GetParam().value), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(
    Strings, EncodeTest,
    ::testing::Values(EncodeCase{"html", "a<b>&c", R"("a\u003cb\u003e\u0026c")"},
                      EncodeCase{"separators", "x\u2028y\u2029z", R"("x\u2028y\u2029z")"},
                      EncodeCase{"short_escapes", "\b\f\n\r\t\"\\", R"("\b\f\n\r\t\"\\")"},
                      EncodeCase{"control_bytes", std::string("\x00\x01\x1b\x1f", 4),
                                 R"("\u0000\u0001\u001b\u001f")"},
                      EncodeCase{"del_and_slash_kept", "\x7f/", "\"\x7f/\""},
                      EncodeCase{"non_ascii_kept", "é€😀", "\"é€😀\""},
                      EncodeCase{"invalid_byte",
                                 "a\xff"
                                 "b",
                                 R"("a\ufffdb")"},
                      EncodeCase{"truncated_sequence", "\xE2\x82", R"("\ufffd\ufffd")"},
                      EncodeCase{"overlong", "\xC0\xAF", R"("\ufffd\ufffd")"},
                      EncodeCase{"surrogate", "\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
                      EncodeCase{"beyond_unicode", "\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"}),
    [](const auto& info) { return std::string(info.param.name); });

// Floats are written with the fewest digits that read back to the same value, in fixed form from
// 1e-6 up to but not including 1e21 and with an exponent outside that range. Zeros then fill the
// places: 12345678901234567890.0 needs 17 digits, so its 20-digit form ends in 000. The two
// integer limits are written exactly, without passing through a double.
INSTANTIATE_TEST_SUITE_P(
    Numbers, EncodeTest,
    ::testing::Values(
        EncodeCase{"one", 1.0, "1"}, EncodeCase{"fraction", 1.5, "1.5"}, EncodeCase{"tenth", 0.1, "0.1"},
        EncodeCase{"big_fixed", 1e20, "100000000000000000000"},
        EncodeCase{"exponent_from_1e21", 1e21, "1e+21"}, EncodeCase{"large_exponent", 1e100, "1e+100"},
        EncodeCase{"negative_exponent_unpadded", 1e-7, "1e-7"},
        EncodeCase{"two_digit_negative_exponent", 1.5e-10, "1.5e-10"},
        EncodeCase{"smallest_fixed", 0.000001, "0.000001"},
        EncodeCase{"shortest_digits", 1.2345e-8, "1.2345e-8"},
        EncodeCase{"whole_float", 123456789.0, "123456789"}, EncodeCase{"decimal", 123.456, "123.456"},
        EncodeCase{"small_decimal", 0.000123, "0.000123"},
        EncodeCase{"beyond_exact_integers", 12345678901234567890.0, "12345678901234567000"},
        EncodeCase{"negative_zero", -0.0, "-0"}, EncodeCase{"negative", -2.5, "-2.5"},
        EncodeCase{"int64_min", std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
        EncodeCase{"uint64_max", std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"}),
    [](const auto& info) { return std::string(info.param.name); });

// ordered_json keeps the keys as inserted, so z stays before a. Keys get the same escapes as
// string values.
INSTANTIATE_TEST_SUITE_P(
    Containers, EncodeTest,
    ::testing::Values(EncodeCase{"empty_object", ordered_json::object(), "{}"},
                      EncodeCase{"empty_array", ordered_json::array(), "[]"},
                      EncodeCase{"literals", ordered_json::array({nullptr, true, false}),
                                 "[null,true,false]"},
                      EncodeCase{"insertion_order", ordered_json{{"z", 1}, {"a", {{"y", 2}, {"b", 3}}}},
                                 R"({"z":1,"a":{"y":2,"b":3}})"},
                      EncodeCase{"escaped_key", ordered_json{{"<k>", 1}}, R"({"\u003ck\u003e":1})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JsonEncode, TablesAreWrittenInAscendingByteOrder) {
  // nlohmann::json, unlike ordered_json, sorts its keys. Strings compare as unsigned bytes, so the
  // order is B (0x42), a (0x61), b (0x62) and then é, whose first byte is 0xC3.
  nlohmann::json table = {{"b", 1}, {"B", 2}, {"a", {{"d", 1}, {"c", 2}}}, {"\xC3\xA9", 3}};
  EXPECT_EQ(encode(table), R"({"B":2,"a":{"c":2,"d":1},"b":1,"é":3})");
}

TEST(JsonEncode, IndentsLikeMarshalIndent) {
  // The "text" value is full of brackets, commas and an escaped quote, none of which may start a
  // new line or change the depth while inside a string.
  ordered_json value = {{"name", "x"},
                        {"list", {1, {{"a", ordered_json::array()}}}},
                        {"empty", ordered_json::object()},
                        {"text", "a,b:{c}[d]\"e"}};
  EXPECT_EQ(encode(value, 2),
            "{\n"
            "  \"name\": \"x\",\n"
            "  \"list\": [\n"
            "    1,\n"
            "    {\n"
            "      \"a\": []\n"
            "    }\n"
            "  ],\n"
            "  \"empty\": {},\n"
            "  \"text\": \"a,b:{c}[d]\\\"e\"\n"
            "}");
  // Empty containers and plain values stay on one line even when indenting is asked for.
  EXPECT_EQ(encode(ordered_json::array(), 2), "[]");
  EXPECT_EQ(encode(ordered_json(7), 2), "7");
}

TEST(JsonEncode, LineEndsWithOneNewline) {
  EXPECT_EQ(encodeLine(ordered_json{{"a", 1}}), "{\"a\":1}\n");
  EXPECT_EQ(encodeLine(ordered_json::array({1}), 2), "[\n  1\n]\n");
}

TEST(JsonRaw, WrittenCompactedWithHtmlEscapes) {
  auto raw = RawJson::from(" { \"a\" : [1.0, 2e3],\n \"b\": \"<x y>\\\" \\u00e9\" } ");
  ASSERT_TRUE(raw.has_value()) << raw.error().message();
  // A default-constructed RawJson is written as null, so an unset fragment still gives valid
  // output.
  ordered_json value = {{"raw", rawValue(*raw)}, {"none", rawValue(RawJson())}};
  EXPECT_EQ(encode(value), R"({"raw":{"a":[1.0,2e3],"b":"\u003cx y\u003e\" \u00e9"},"none":null})");
  EXPECT_EQ(encode(value, 2),
            "{\n  \"raw\": {\n    \"a\": [\n      1.0,\n      2e3\n    ],\n"
            "    \"b\": \"\\u003cx y\\u003e\\\" \\u00e9\"\n  },\n  \"none\": null\n}");
}

TEST(JsonRaw, RejectsInvalidJson) {
  EXPECT_FALSE(RawJson::from("{\"a\":").has_value());
  EXPECT_FALSE(RawJson::from("").has_value());
  // Two valid values in a row are not one document.
  EXPECT_FALSE(RawJson::from("1 2").has_value());
}

TEST(JsonParse, ReportsSyntaxErrorsAndTrailingData) {
  auto broken = parse("{\"a\":");
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().message().starts_with("json: ")) << broken.error().message();
  EXPECT_FALSE(parse("{} {}").has_value());
  EXPECT_FALSE(parse("").has_value());
  // 1e400 is well-formed but beyond the range of a double (about 1.8e308); it is an error rather
  // than infinity.
  EXPECT_FALSE(parse("1e400").has_value());
}

TEST(JsonParse, FirstValueIgnoresWhatFollows) {
  // parse refuses text after the value, parseFirst stops at the value's end. An empty or cut-off
  // first value fails in both.
  auto first = parseFirst("{\"slot\":\"a\"} trailing garbage");
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ((*first)["slot"], "a");
  EXPECT_FALSE(parseFirst("").has_value());
  EXPECT_FALSE(parseFirst("{\"slot\":").has_value());
}

TEST(JsonParse, KeepsDocumentOrderAndReplacesInvalidUtf8) {
  auto value = parse("{\"z\":\"a\xff\",\"a\":1}");
  ASSERT_TRUE(value.has_value()) << value.error().message();
  EXPECT_EQ(encode(*value), "{\"z\":\"a\xEF\xBF\xBD\",\"a\":1}");
  EXPECT_EQ(toValidUtf8("ok\xC3"), "ok\xEF\xBF\xBD");
}

TEST(JsonParse, ReadsLoneSurrogateEscapesAsReplacementCharacter) {
  // A proper pair is joined: d83d and de00 give 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600. A high
  // half followed by another escape is replaced alone and the "A" after it survives. In the last
  // element the backslash itself is escaped, so "ud800" is plain text.
  auto value = parse(R"(["\ud800","\ud83d\ude00","\udc00x","\ud800\u0041","\\ud800"])");
  ASSERT_TRUE(value.has_value()) << value.error().message();
  EXPECT_EQ(*value, ordered_json::array({"\uFFFD", "\U0001F600", "\uFFFDx", "\uFFFDA", "\\ud800"}));
}

struct Inner {
  std::int64_t n = 0;
};
void readJson(Reader& reader, Inner& inner) { reader.field("n", inner.n); }

// Has a member for each kind of target the tests read into. The defaults matter: a member whose
// key is missing or null-valued text or number keeps what it had.
struct Record {
  std::string text;
  int count = 0;
  std::int64_t big = 0;
  bool flag = false;
  double ratio = 0;
  std::vector<std::string> tags;
  Inner inner;
  std::vector<Inner> list;
  std::map<std::string, int> table;
  RawJson raw;
  ordered_json any;
};
// field returns the reader, so the calls chain; the names given here are also the ones error
// messages quote, whatever case the document used.
void readJson(Reader& reader, Record& record) {
  reader.field("text", record.text)
      .field("count", record.count)
      .field("big", record.big)
      .field("flag", record.flag)
      .field("ratio", record.ratio)
      .field("tags", record.tags)
      .field("inner", record.inner)
      .field("list", record.list)
      .field("table", record.table)
      .field("raw", record.raw)
      .field("any", record.any);
}

TEST(JsonReader, ReadsEveryKindOfField) {
  Record record;
  // "TEXT" and "N" match in spite of their case, the whole number 2 is accepted for a double, and
  // the unknown key is skipped with all it contains.
  auto status = decode(R"({"TEXT":"hi","count":-3,"big":9223372036854775807,"flag":true,"ratio":2,
      "tags":["a","b"],"inner":{"N":5},"list":[{"n":1},{"n":2}],"table":{"x":1},
      "raw":{"b": [1.0], "a": "<"},"any":[1,"x"],"unknown":{"deep":[1]}})",
                       record);
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_EQ(record.text, "hi");
  EXPECT_EQ(record.count, -3);
  EXPECT_EQ(record.big, std::numeric_limits<std::int64_t>::max());
  EXPECT_TRUE(record.flag);
  EXPECT_EQ(record.ratio, 2.0);
  EXPECT_EQ(record.tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(record.inner.n, 5);
  ASSERT_EQ(record.list.size(), 2u);
  EXPECT_EQ(record.list[1].n, 2);
  EXPECT_EQ(record.table, (std::map<std::string, int>{{"x", 1}}));
  // Read as a field, the fragment has 1.0 written as 1, whereas RawJson::from keeps the spelling.
  // Key order is kept, and bytes() already holds the HTML escapes.
  EXPECT_EQ(record.raw.bytes(), R"({"b":[1],"a":"\u003c"})");
  EXPECT_EQ(encode(record.any), R"([1,"x"])");
}

TEST(JsonReader, MatchesKeysWithoutRegardToCase) {
  EXPECT_TRUE(keyMatches("matrix_room_id", "matrix_room_id"));
  EXPECT_TRUE(keyMatches("Matrix_Room_ID", "matrix_room_id"));
  // The folded characters take more bytes than their ASCII match: this key is five bytes against
  // four, so comparing lengths first would wrongly reject it.
  EXPECT_TRUE(keyMatches("\u017Flot", "slot"));  // long s folds to s
  EXPECT_TRUE(keyMatches("\u212Aey", "key"));    // Kelvin sign folds to k
  EXPECT_FALSE(keyMatches("matrixroomid", "matrix_room_id"));
  EXPECT_FALSE(keyMatches("slots", "slot"));
  EXPECT_FALSE(keyMatches("", "slot"));
}

TEST(JsonReader, LaterMatchingKeyWins) {
  Record record;
  // Both keys match the same field, and the one later in the document overwrites the earlier.
  ASSERT_TRUE(decode(R"({"text":"first","Text":"second"})", record).has_value());
  EXPECT_EQ(record.text, "second");
}

TEST(JsonReader, NullLeavesValuesAndEmptiesLists) {
  Record record;
  record.text = "kept";
  record.count = 4;
  record.tags = {"gone"};
  record.table = {{"gone", 1}};
  // null means "no change" for text, numbers and nested structs, but empties lists and maps. A raw
  // field takes the null itself as its content.
  auto status =
      decode(R"({"text":null,"count":null,"tags":null,"table":null,"inner":null,"raw":null})", record);
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_EQ(record.text, "kept");
  EXPECT_EQ(record.count, 4);
  EXPECT_TRUE(record.tags.empty());
  EXPECT_TRUE(record.table.empty());
  EXPECT_EQ(record.raw.bytes(), "null");

  Record untouched;
  untouched.text = "kept";
  ASSERT_TRUE(decode("null", untouched).has_value());
  EXPECT_EQ(untouched.text, "kept");
}

struct TypeErrorCase {
  const char* body;
  std::string message;
};

class JsonReaderTypeError : public ::testing::TestWithParam<TypeErrorCase> {};

TEST_P(JsonReaderTypeError, RejectsWrongType) {
  Record record;
  auto status = decode(GetParam().body, record);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(), GetParam().message);
}

// An int field refuses 1.0 and 1e2 although both are whole, and the message shows the parsed
// value, 1 and 100, not the spelling. 2147483648 and 9223372036854775808 are each one past the
// largest int and int64. A nested field is named by its path, "inner.n"; a list element by the
// list's name without an index; the outermost value has no name at all.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonReaderTypeError,
    ::testing::Values(
        TypeErrorCase{R"({"count":"3"})", R"(json: cannot unmarshal string into field "count" of type int)"},
        TypeErrorCase{R"({"count":1.5})",
                      R"(json: cannot unmarshal number 1.5 into field "count" of type int)"},
        TypeErrorCase{R"({"count":1.0})",
                      R"(json: cannot unmarshal number 1 into field "count" of type int)"},
        TypeErrorCase{R"({"count":1e2})",
                      R"(json: cannot unmarshal number 100 into field "count" of type int)"},
        TypeErrorCase{R"({"count":2147483648})",
                      R"(json: cannot unmarshal number 2147483648 into field "count" of type int)"},
        TypeErrorCase{R"({"big":9223372036854775808})",
                      R"(json: cannot unmarshal number 9223372036854775808 into field "big" of type int64)"},
        TypeErrorCase{R"({"text":5})", R"(json: cannot unmarshal number 5 into field "text" of type string)"},
        TypeErrorCase{R"({"flag":"true"})",
                      R"(json: cannot unmarshal string into field "flag" of type bool)"},
        TypeErrorCase{R"({"ratio":"x"})",
                      R"(json: cannot unmarshal string into field "ratio" of type float64)"},
        TypeErrorCase{R"({"tags":"a"})", R"(json: cannot unmarshal string into field "tags" of type array)"},
        TypeErrorCase{R"({"tags":[1]})",
                      R"(json: cannot unmarshal number 1 into field "tags" of type string)"},
        TypeErrorCase{R"({"inner":{"n":true}})",
                      R"(json: cannot unmarshal bool into field "inner.n" of type int64)"},
        TypeErrorCase{R"({"inner":[]})", R"(json: cannot unmarshal array into field "inner" of type object)"},
        TypeErrorCase{R"([1])", R"(json: cannot unmarshal array into value of type object)"}));

TEST(JsonReader, KeepsReadingAfterATypeError) {
  Record record;
  // The first type error is the one reported and the later one, for "big", is dropped. Fields that
  // fit are still filled, so after a failure the record is partly read, not untouched.
  auto status = decode(R"({"count":"x","text":"read","big":"y","flag":true})", record);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(), R"(json: cannot unmarshal string into field "count" of type int)");
  EXPECT_EQ(record.text, "read");
  EXPECT_TRUE(record.flag);
}

// The same rules hold for a value parsed beforehand and for a Reader over a parsed object.
TEST(JsonReader, ReadsParsedValuesByTheSameRules) {
  auto parsed = parse(R"({"Text":"hi","inner":{"n":2},"count":"x","tags":["a"]})");
  ASSERT_TRUE(parsed.has_value());
  Record record;
  auto status = decodeValue(*parsed, record);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(), R"(json: cannot unmarshal string into field "count" of type int)");
  EXPECT_EQ(record.text, "hi");
  EXPECT_EQ(record.inner.n, 2);
  EXPECT_EQ(record.tags, std::vector<std::string>{"a"});

  std::string text;
  int count = 0;
  // Used directly, the reader raises nothing at the field calls; a mismatch shows up in status(),
  // which has to be asked once the fields are read.
  Reader reader(*parsed);
  reader.field("text", text).field("count", count);
  EXPECT_EQ(text, "hi");
  ASSERT_FALSE(reader.status().has_value());
  EXPECT_EQ(reader.status().error().message(),
            R"(json: cannot unmarshal string into field "count" of type int)");
}

// Pairs a field that can have the wrong type with a time stamp that can be unreadable, so one
// record can raise both kinds of error.
struct Stamped {
  std::string text;
  Timestamp at;
};
void readJson(Reader& reader, Stamped& out) { reader.field("text", out.text).field("at", out.at); }

// Go's order: a syntax error anywhere first, then a time stamp that cannot be read, then the first type
// error; a time stamp that can be read keeps its offset.
TEST(JsonReader, ReportsSyntaxThenUnreadableThenTypeErrors) {
  // The first body has all three faults and reports the stray x, the 31st character. Without the
  // x, the unreadable stamp wins over the number in "text". In the third body it wins even though
  // the type error sits in an earlier element. In the last, null is accepted as a time stamp,
  // which leaves the type error to report.
  const struct {
    const char* body;
    std::string message;
  } cases[] = {
      {R"([{"text":1,"at":"yesterday"}] x)",
       "json: parse error at line 1, column 31: syntax error while parsing value - invalid literal; last "
       "read: "
       "'\"yesterday\"}] x'; expected end of input"},
      {R"([{"text":1,"at":"yesterday"}])",
       R"(parsing time "yesterday" as "2006-01-02T15:04:05Z07:00": cannot parse "yesterday" as "2006")"},
      {R"([{"text":1},{"at":5}])", "Time.UnmarshalJSON: input is not a JSON string"},
      {R"([{"text":1,"at":null}])", R"(json: cannot unmarshal number 1 into field "text" of type string)"},
  };
  for (const auto& c : cases) {
    std::vector<Stamped> records;
    auto status = decode(c.body, records);
    ASSERT_FALSE(status.has_value()) << c.body;
    EXPECT_EQ(status.error().message(), c.message) << c.body;
  }
  std::vector<Stamped> records;
  // The offset survives the round trip; normalised to UTC, this would come out as 03:30 on the
  // following day.
  ASSERT_TRUE(decode(R"([{"AT":"2024-05-01T23:30:00-04:00"}])", records).has_value());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(formatRFC3339(records[0].at), "2024-05-01T23:30:00-04:00");
}

// A list read element by element hands each over once read and keeps none of them.
TEST(JsonReader, EachHandsOverElementsOneAtATime) {
  Each<Inner> each;
  std::vector<std::int64_t> taken;
  int prepared = 0;
  // prepare runs before an element is read and take after it, so what prepare sets acts as the
  // default: the empty object is handed over with n still -1.
  each.prepare = [&](Inner& inner) {
    ++prepared;
    inner.n = -1;
  };
  each.take = [&](Inner&& inner) { taken.push_back(inner.n); };
  ASSERT_TRUE(decode(R"([{"n":1},{},{"N":3}])", each).has_value());
  EXPECT_EQ(prepared, 3);
  EXPECT_EQ(taken, (std::vector<std::int64_t>{1, -1, 3}));

  taken.clear();
  // An element with a type error is handed over all the same, with its prepared value, and reading
  // goes on to the next. The failure is known when decode returns, by which time take has already
  // seen both elements.
  auto status = decode(R"([{"n":"x"},{"n":4}])", each);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(), R"(json: cannot unmarshal string into field "n" of type int64)");
  EXPECT_EQ(taken, (std::vector<std::int64_t>{-1, 4}));
}

TEST(JsonReader, DecodesListsOfRecords) {
  std::vector<Inner> list;
  // A null element isn't dropped: it takes its place in the list as a default Inner with n = 0.
  ASSERT_TRUE(decode(R"([{"n":1},null,{"n":3}])", list).has_value());
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1].n, 0);
  EXPECT_EQ(list[2].n, 3);
}

TEST(JsonObject, OmitsEmptyValuesLikeGo) {
  RawJson raw = *RawJson::from("[ 1 ]");
  // omitEmpty leaves out the key for zero, false, empty text, empty containers and null, including
  // an unset RawJson. field writes its key whatever the value: the empty string stays as "" and
  // the empty vector as [], not null. The map's keys come out sorted, a before b, though b was
  // listed first.
  auto value = Object()
                   .omitEmpty("s", std::string())
                   .omitEmpty("i", 0)
                   .omitEmpty("b", false)
                   .omitEmpty("v", std::vector<std::string>())
                   .omitEmpty("m", std::map<std::string, int>())
                   .omitEmpty("r", RawJson())
                   .omitEmpty("j", ordered_json())
                   .omitEmpty("f", 0.0)
                   .field("kept_empty", std::string())
                   .omitEmpty("list", std::vector<std::string>{"x"})
                   .omitEmpty("raw", raw)
                   .field("table", std::map<std::string, int>{{"b", 2}, {"a", 1}})
                   .field("none", std::vector<int>())
                   .build();
  EXPECT_EQ(encode(value), R"({"kept_empty":"","list":["x"],"raw":[1],"table":{"a":1,"b":2},"none":[]})");
}

}  // namespace
}  // namespace korva::json
