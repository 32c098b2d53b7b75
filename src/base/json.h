// JSON written byte for byte as Go's encoding/json writes it, and strict readers for records.
//
// Writing: values are nlohmann::ordered_json, whose objects keep keys in insertion order. Records insert
// their fields in declaration order (json::Object); key-to-value tables come from std::map or
// nlohmann::json, whose keys are already in ascending byte order, as Go writes its maps.
//
// Reading: parse() keeps keys in document order; a Reader reads the members of an object into typed
// fields the way Go decodes into a struct: key names match without regard to letter case, unknown keys
// are ignored, null leaves a field as it is (and empties a list or table), and a value of the wrong JSON
// type (a fraction or an out-of-range number for an integer included) is an error. Like Go, reading goes
// on after such an error, so a caller may reject the whole record or keep the fields that were read.
#pragma once

#include <concepts>
#include <cstdint>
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

// Exactly one JSON value (json.Unmarshal); keys keep their document order. Invalid UTF-8 inside strings
// reads as U+FFFD.
Result<nlohmann::ordered_json> parse(std::string_view bytes);
// The first JSON value of `bytes`; whatever follows it is ignored (json.Decoder.Decode).
Result<nlohmann::ordered_json> parseFirst(std::string_view bytes);

// One JSON value kept as text (Go's json.RawMessage): empty or valid JSON. Written compacted with the
// writer's escaping of <, > and &; an empty one is written as null. from() keeps the bytes given; a
// member read by a Reader holds the member's compact encoding (null as "null"), which keeps its key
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
  friend class Reader;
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

class Reader {
 public:
  // Reads the members of `object`; a value that is not an object has no members.
  explicit Reader(const nlohmann::ordered_json& object, std::string path = {})
      : object_(&object), path_(std::move(path)) {}

  // Reads every member whose key matches `key` into `out`, in document order (the last one wins).
  template <class T>
  Reader& field(std::string_view key, T& out) {
    if (!object_->is_object()) return *this;
    for (auto it = object_->begin(); it != object_->end(); ++it)
      if (keyMatches(it.key(), key)) read(*it, out, memberPath(key));
    return *this;
  }

  // The first type error met so far.
  Status status() const;

  // Reads one whole value into `out`; `path` names it in error messages.
  void read(const nlohmann::ordered_json& value, std::string& out, const std::string& path);
  void read(const nlohmann::ordered_json& value, bool& out, const std::string& path);
  void read(const nlohmann::ordered_json& value, int& out, const std::string& path);
  void read(const nlohmann::ordered_json& value, std::int64_t& out, const std::string& path);
  void read(const nlohmann::ordered_json& value, double& out, const std::string& path);
  void read(const nlohmann::ordered_json& value, RawJson& out, const std::string& path);
  // Any JSON value, kept as it is.
  void read(const nlohmann::ordered_json& value, nlohmann::ordered_json& out, const std::string& path);

  template <class T>
  void read(const nlohmann::ordered_json& value, std::vector<T>& out, const std::string& path) {
    if (value.is_null()) return out.clear();
    if (!value.is_array()) return typeError(value, "array", path);
    out.assign(value.size(), T{});
    for (std::size_t i = 0; i < value.size(); ++i) read(value[i], out[i], path);
  }

  template <class T>
  void read(const nlohmann::ordered_json& value, std::map<std::string, T>& out, const std::string& path) {
    if (value.is_null()) return out.clear();
    if (!value.is_object()) return typeError(value, "object", path);
    for (auto it = value.begin(); it != value.end(); ++it) read(*it, out[it.key()], path);
  }

  template <ReadableRecord T>
  void read(const nlohmann::ordered_json& value, T& out, const std::string& path) {
    if (value.is_null()) return;
    if (!value.is_object()) return typeError(value, "object", path);
    Reader member(value, path);
    readJson(member, out);
    if (!error_ && member.error_) error_ = std::move(member.error_);
  }

 private:
  std::string memberPath(std::string_view key) const;
  void typeError(const nlohmann::ordered_json& value, std::string_view type, const std::string& path);

  const nlohmann::ordered_json* object_;
  std::string path_;
  std::optional<Error> error_;
};

// Reads a whole parsed value into `out` (a record, a list, a table or a plain value). A top-level null
// reads nothing and succeeds.
template <class T>
Status decodeValue(const nlohmann::ordered_json& value, T& out) {
  Reader reader(value);
  reader.read(value, out, {});
  return reader.status();
}

// parse() then decodeValue(): json.Unmarshal.
template <class T>
Status decode(std::string_view bytes, T& out) {
  auto value = parse(bytes);
  if (!value) return fail(value.error());
  return decodeValue(*value, out);
}

// parseFirst() then decodeValue(): json.NewDecoder(body).Decode.
template <class T>
Status decodeFirst(std::string_view bytes, T& out) {
  auto value = parseFirst(bytes);
  if (!value) return fail(value.error());
  return decodeValue(*value, out);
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
