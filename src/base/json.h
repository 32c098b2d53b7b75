// JSON written byte for byte as Go's encoding/json writes it, and strict readers for records.
//
// Writing: values are nlohmann::ordered_json, whose objects keep keys in insertion order. Records insert
// their fields in declaration order (json::Object); key-to-value tables come from std::map or
// nlohmann::json, whose keys are already in ascending byte order, as Go writes its maps.
//
// Reading: decode() reads a text straight into typed places, the way Go decodes into a struct: key names
// match without regard to letter case, unknown keys are ignored, null leaves a field as it is (and empties
// a list or table), and a value of the wrong JSON type (a fraction or an out-of-range number for an
// integer included) is an error. Like Go, reading goes
// on after such an error, so a caller may reject the whole record or keep the fields that were read.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace korva::json {

// Compact (indent 0) like json.Marshal, or indented with `indent` spaces per level like
// json.MarshalIndent(v, "", "  "). Empty objects and arrays stay {} and [] also when indenting.
std::string encode(const nlohmann::ordered_json& value, int indent = 0);
std::string encode(const nlohmann::json& value, int indent = 0);
// As a streaming encoder (json.Encoder) writes it: the encoding followed by one newline.
std::string encodeLine(const nlohmann::ordered_json& value, int indent = 0);
std::string encodeLine(const nlohmann::json& value, int indent = 0);

// Invalid UTF-8 bytes each replaced by U+FFFD, as Go does when it reads or writes text.
std::string toValidUtf8(std::string_view text);
bool isValidUtf8(std::string_view text);

// Exactly one JSON value (json.Unmarshal); keys keep their document order. Invalid UTF-8 inside strings
// reads as U+FFFD.
Result<nlohmann::ordered_json> parse(std::string_view bytes);
// The first JSON value of `bytes`; whatever follows it is ignored (json.Decoder.Decode).
Result<nlohmann::ordered_json> parseFirst(std::string_view bytes);

class RawJson;
namespace detail {
void setTree(nlohmann::ordered_json&& value, RawJson& out);
}

// One JSON value kept as text (Go's json.RawMessage): empty or valid JSON. Written compacted with the
// writer's escaping of <, > and &; an empty one is written as null. from() keeps the bytes given; a
// member read by a decoder holds the member's compact encoding (null as "null"), which keeps its key
// order but not its number spelling or escapes (1.0 reads as 1, \u00e9 as é).
class RawJson {
 public:
  RawJson() = default;
  // Fails when `bytes` is not one valid JSON value.
  static Result<RawJson> from(std::string_view bytes);

  const std::string& bytes() const { return bytes_; }
  bool empty() const { return bytes_.empty(); }
  bool operator==(const RawJson&) const = default;

 private:
  explicit RawJson(std::string bytes) : bytes_(std::move(bytes)) {}
  std::string bytes_;
  friend void detail::setTree(nlohmann::ordered_json&& value, RawJson& out);
};

// RawJson as a value that encode() writes in place.
nlohmann::ordered_json rawValue(const RawJson& raw);

// A JSON time stamp as Go's time.Time reads one: null is the zero time, a string must be RFC 3339
// (its offset kept), anything else fails with Go's "Time.UnmarshalJSON: input is not a JSON string".
Result<Timestamp> decodeTime(const nlohmann::ordered_json& value);

class Reader;

// A record type is read by `void readJson(json::Reader&, T&)` and written by
// `nlohmann::ordered_json toJson(const T&)`, both found next to the type.
template <class T>
concept ReadableRecord = requires(Reader& reader, T& out) {
  readJson(reader, out);
};
template <class T>
concept WritableRecord = requires(const T& in) {
  { toJson(in) } -> std::same_as<nlohmann::ordered_json>;
};

// Whether `key` names `field` as Go matches JSON keys to struct fields (letter case ignored).
bool keyMatches(std::string_view key, std::string_view field);

// Where one JSON value is read to while a text is decoded: a place and how values of its type are read.
// Decoding goes straight from the text's parse events into these places, so no tree of the whole text
// is ever built; a tree is kept only for the values that are asked for as trees (RawJson, ordered_json).
struct ValueKind;
struct Target {
  void* out = nullptr;
  const ValueKind* kind = nullptr;  // null: the value is not wanted
};

struct ValueKind {
  enum class Shape { scalar, record, list, table, tree };
  Shape shape;
  const char* typeName;  // as type errors name it: "string", "int64", "array", "object"
  // scalar: stores a null, boolean, number or string (null leaves the place as it is); false for a value
  // of the wrong JSON type. May set `fatal` for a value of the right type that cannot be read at all.
  bool (*store)(void* out, nlohmann::ordered_json& value, std::optional<Error>& fatal) = nullptr;
  void (*fields)(void* out, Reader& reader) = nullptr;  // record: declares its fields
  void (*clear)(void* out) = nullptr;                   // list and table: emptied by null (list: when read)
  Target (*element)(void* out) = nullptr;               // list: a new last element
  void (*done)(void* out) = nullptr;                    // list: after its last element, when it matters
  Target (*entry)(void* out, std::string key) = nullptr;  // table: the value under key
  void (*tree)(void* out, nlohmann::ordered_json&& value) = nullptr;  // tree: the whole value
};

template <class T>
Target targetOf(T& out);

// A list read one element at a time and not kept: `prepare` (when set) readies each new element before it
// is read, and `take` receives it once it is read. Lets a caller keep only what it needs of a long list.
template <class T>
struct Each {
  std::function<void(T&)> prepare;
  std::function<void(T&&)> take;

  T current{};
  bool reading = false;  // current holds an element not yet taken

  void handOver() {
    if (reading) take(std::move(current));
    reading = false;
  }
};

namespace detail {
bool storeValue(nlohmann::ordered_json& value, std::string& out);
bool storeValue(nlohmann::ordered_json& value, bool& out);
bool storeValue(nlohmann::ordered_json& value, int& out);
bool storeValue(nlohmann::ordered_json& value, std::int64_t& out);
bool storeValue(nlohmann::ordered_json& value, double& out);
bool storeTime(nlohmann::ordered_json& value, Timestamp& out, std::optional<Error>& fatal);

template <class T>
constexpr const char* scalarName() {
  if constexpr (std::is_same_v<T, std::string>) return "string";
  if constexpr (std::is_same_v<T, bool>) return "bool";
  if constexpr (std::is_same_v<T, int>) return "int";
  if constexpr (std::is_same_v<T, std::int64_t>) return "int64";
  if constexpr (std::is_same_v<T, double>) return "float64";
  return "";
}

template <class T>
struct KindOf {
  static constexpr ValueKind kind{
      .shape = ValueKind::Shape::scalar,
      .typeName = scalarName<T>(),
      .store = [](void* out, nlohmann::ordered_json& value, std::optional<Error>&) {
        return storeValue(value, *static_cast<T*>(out));
      }};
};
template <>
struct KindOf<Timestamp> {
  static constexpr ValueKind kind{.shape = ValueKind::Shape::scalar,
                                  .typeName = "Time",
                                  .store = [](void* out, nlohmann::ordered_json& value,
                                              std::optional<Error>& fatal) {
                                    return storeTime(value, *static_cast<Timestamp*>(out), fatal);
                                  }};
};
// A number that may be absent: null or a missing key leaves it empty.
template <>
struct KindOf<std::optional<std::int64_t>> {
  static constexpr ValueKind kind{.shape = ValueKind::Shape::scalar,
                                  .typeName = "int64",
                                  .store = [](void* out, nlohmann::ordered_json& value, std::optional<Error>&) {
                                    std::int64_t number = 0;
                                    if (!storeValue(value, number)) return false;
                                    *static_cast<std::optional<std::int64_t>*>(out) = number;
                                    return true;
                                  }};
};
template <ReadableRecord T>
struct KindOf<T> {
  static constexpr ValueKind kind{
      .shape = ValueKind::Shape::record,
      .typeName = "object",
      .fields = [](void* out, Reader& reader) { readJson(reader, *static_cast<T*>(out)); }};
};
template <class T>
struct KindOf<std::vector<T>> {
  static constexpr ValueKind kind{.shape = ValueKind::Shape::list,
                                  .typeName = "array",
                                  .clear = [](void* out) { static_cast<std::vector<T>*>(out)->clear(); },
                                  .element = [](void* out) {
                                    auto& list = *static_cast<std::vector<T>*>(out);
                                    return targetOf(list.emplace_back());
                                  }};
};
template <class T>
struct KindOf<std::map<std::string, T>> {
  static constexpr ValueKind kind{
      .shape = ValueKind::Shape::table,
      .typeName = "object",
      .clear = [](void* out) { static_cast<std::map<std::string, T>*>(out)->clear(); },
      .entry = [](void* out, std::string key) {
        return targetOf((*static_cast<std::map<std::string, T>*>(out))[std::move(key)]);
      }};
};
template <class T>
struct KindOf<Each<T>> {
  static constexpr ValueKind kind{.shape = ValueKind::Shape::list,
                                  .typeName = "array",
                                  .clear = [](void* out) { static_cast<Each<T>*>(out)->handOver(); },
                                  .element = [](void* out) {
                                    auto& each = *static_cast<Each<T>*>(out);
                                    each.handOver();
                                    each.current = T{};
                                    if (each.prepare) each.prepare(each.current);
                                    each.reading = true;
                                    return targetOf(each.current);
                                  },
                                  .done = [](void* out) { static_cast<Each<T>*>(out)->handOver(); }};
};
template <>
struct KindOf<nlohmann::ordered_json> {
  static constexpr ValueKind kind{.shape = ValueKind::Shape::tree,
                                  .typeName = "",
                                  .tree = [](void* out, nlohmann::ordered_json&& value) {
                                    *static_cast<nlohmann::ordered_json*>(out) = std::move(value);
                                  }};
};
template <>
struct KindOf<RawJson> {
  static constexpr ValueKind kind{
      .shape = ValueKind::Shape::tree, .typeName = "", .tree = [](void* out, nlohmann::ordered_json&& value) {
        setTree(std::move(value), *static_cast<RawJson*>(out));
      }};
};
}  // namespace detail

template <class T>
Target targetOf(T& out) {
  return {&out, &detail::KindOf<T>::kind};
}

// What a record's readJson is given: it names the record's fields, each with the place its value goes:
//   reader.field("number", out.Number).field("user", out.User);
// Key names match without regard to letter case; the value of a key that matches no field is skipped; a
// key given more than once is read each time (the last one wins). Field names must outlive the reading
// (they are string literals).
class Reader {
 public:
  struct Field {
    std::string_view name;
    Target target;
  };

  // Reads the members of `object` at once, field by field (a value that is not an object has none).
  explicit Reader(const nlohmann::ordered_json& object) : object_(&object) {}

  template <class T>
  Reader& field(std::string_view key, T& out) {
    add(key, targetOf(out));
    return *this;
  }

  // The first type error met so far by a Reader over a parsed object.
  Status status() const;

 private:
  explicit Reader(std::vector<Field>& fields) : fields_(&fields) {}
  void add(std::string_view key, Target target);

  const nlohmann::ordered_json* object_ = nullptr;  // read at once, or
  std::vector<Field>* fields_ = nullptr;            // collected for a decoder reading a text
  std::optional<Error> error_;
  friend class Decoder;
};

// Reads into `target` as Go's json.Unmarshal reads into a value: straight from the text, exactly one
// JSON value (or, with `wholeText` false, the first value, whatever follows it ignored). A syntax error
// is reported first, then an error of a value that cannot be read at all (a time stamp that is not RFC
// 3339), then the first value of a wrong type. A top-level null reads nothing and succeeds.
Status decodeText(std::string_view bytes, Target target, bool wholeText);
// The same from a parsed value.
Status decodeTree(const nlohmann::ordered_json& value, Target target);

// Reads a whole parsed value into `out` (a record, a list, a table or a plain value).
template <class T>
Status decodeValue(const nlohmann::ordered_json& value, T& out) {
  return decodeTree(value, targetOf(out));
}

// json.Unmarshal.
template <class T>
Status decode(std::string_view bytes, T& out) {
  return decodeText(bytes, targetOf(out), true);
}

// json.NewDecoder(body).Decode: the first value; whatever follows it is ignored.
template <class T>
Status decodeFirst(std::string_view bytes, T& out) {
  return decodeText(bytes, targetOf(out), false);
}

namespace detail {
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T>
struct IsStringMap<std::map<std::string, T>> : std::true_type {};
}  // namespace detail

// The JSON value of `in`: records through their toJson, lists as arrays ([] when empty; write null
// yourself where Go would hold a nil slice), tables as objects in key order, RawJson in place.
template <class T>
nlohmann::ordered_json toValue(const T& in) {
  if constexpr (WritableRecord<T>) {
    return toJson(in);
  } else if constexpr (detail::IsVector<T>::value) {
    auto array = nlohmann::ordered_json::array();
    for (const auto& element : in) array.push_back(toValue(element));
    return array;
  } else if constexpr (detail::IsStringMap<T>::value) {
    auto object = nlohmann::ordered_json::object();
    for (const auto& [key, element] : in) object[key] = toValue(element);
    return object;
  } else if constexpr (std::is_same_v<T, RawJson>) {
    return rawValue(in);
  } else {
    return nlohmann::ordered_json(in);
  }
}

// Go's omitempty test: "", 0, false, an empty list, table or RawJson, and null are empty; records never.
template <class T>
bool isEmpty(const T& in) {
  if constexpr (std::is_same_v<T, bool>) {
    return !in;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return in == 0;
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, RawJson> ||
                       detail::IsVector<T>::value || detail::IsStringMap<T>::value) {
    return in.empty();
  } else if constexpr (std::is_same_v<T, nlohmann::ordered_json> || std::is_same_v<T, nlohmann::json>) {
    return in.is_null();
  } else {
    return false;
  }
}

// Builds a record's object field by field, in the order written:
//   return json::Object().field("event", e.Event).omitEmpty("issue", e.Issue).build();
class Object {
 public:
  template <class T>
  Object& field(std::string_view key, const T& in) {
    value_[std::string(key)] = toValue(in);
    return *this;
  }
  // The field only when it is not empty (Go's omitempty).
  template <class T>
  Object& omitEmpty(std::string_view key, const T& in) {
    if (!isEmpty(in)) field(key, in);
    return *this;
  }
  nlohmann::ordered_json build() { return std::move(value_); }

 private:
  nlohmann::ordered_json value_ = nlohmann::ordered_json::object();
};

}  // namespace korva::json
