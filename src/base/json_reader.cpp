// Parsing JSON text and reading parsed values into records.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <vector>

#include "base/json.h"
#include "base/json_any.h"

namespace korva::json {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape at text[i], or -1.
int unicodeEscape(std::string_view text, std::size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  int unit = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    const int digit = hexValue(text[k]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

bool isHighSurrogate(int unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(int unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Where the first "\uXXXX" escape of a UTF-16 surrogate that is not half of a pair starts, or npos.
std::size_t loneSurrogateEscape(std::string_view text, std::size_t from) {
  for (std::size_t i = text.find('\\', from); i != std::string_view::npos; i = text.find('\\', i)) {
    const int unit = unicodeEscape(text, i);
    if (isHighSurrogate(unit) && isLowSurrogate(unicodeEscape(text, i + 6))) {
      i += 12;
    } else if (isHighSurrogate(unit) || isLowSurrogate(unit)) {
      return i;
    } else {
      i += 2;  // any other escape, including an escaped backslash
    }
  }
  return std::string_view::npos;
}

// The text as Go's decoder sees it: invalid UTF-8 and lone surrogate escapes (which nlohmann refuses)
// read as U+FFFD. Most texts need neither: they are read where they are, and `repaired` is left empty.
std::string_view readableText(std::string_view bytes, std::string& repaired) {
  std::size_t lone = loneSurrogateEscape(bytes, 0);
  if (lone == std::string_view::npos && isValidUtf8(bytes)) return bytes;
  repaired = toValidUtf8(bytes);
  for (lone = loneSurrogateEscape(repaired, 0); lone != std::string::npos;
       lone = loneSurrogateEscape(repaired, lone + 6))
    repaired.replace(lone, 6, "\\ufffd");
  return repaired;
}

// nlohmann's message without its "[json.exception.parse_error.101] " tag.
std::string describe(const nlohmann::json::exception& e) {
  std::string_view what = e.what();
  const auto tagEnd = what.find("] ");
  return std::string(tagEnd == std::string_view::npos ? what : what.substr(tagEnd + 2));
}

Result<nlohmann::ordered_json> parseText(std::string_view bytes, bool wholeText) {
  std::string repaired;
  const std::string_view text = readableText(bytes, repaired);
  try {
    if (wholeText) return nlohmann::ordered_json::parse(text);
    std::istringstream in{std::string(text)};
    nlohmann::ordered_json value;
    in >> value;
    return value;
  } catch (const nlohmann::json::exception& e) {
    return failf("json: {}", describe(e));
  }
}

// The positions, counted over the number tokens of the text in order, of the tokens that are exactly
// "-0". Strings are skipped whole; the text need not be valid (the parser judges that).
std::vector<std::size_t> negativeZeroTokens(std::string_view text) {
  const auto inNumber = [](char c) {
    return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
  };
  std::vector<std::size_t> found;
  std::size_t ordinal = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i)
        if (text[i] == '\\') ++i;
      continue;
    }
    if (text[i] != '-' && (text[i] < '0' || text[i] > '9')) continue;
    std::size_t end = i;
    while (end < text.size() && inNumber(text[end])) ++end;
    if (text.substr(i, end - i) == "-0") found.push_back(ordinal);
    ++ordinal;
    i = end - 1;
  }
  return found;
}

std::string describeKind(const nlohmann::ordered_json& value) {
  if (value.is_string()) return "string";
  if (value.is_boolean()) return "bool";
  if (value.is_array()) return "array";
  if (value.is_object()) return "object";
  if (value.is_number()) return "number " + encode(value);
  return "null";
}

char upperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

Result<nlohmann::ordered_json> parse(std::string_view bytes) { return parseText(bytes, true); }
Result<nlohmann::ordered_json> parseFirst(std::string_view bytes) { return parseText(bytes, false); }

Result<nlohmann::ordered_json> parseAny(std::string_view bytes) {
  std::string repaired;
  const std::string_view text = readableText(bytes, repaired);
  const std::vector<std::size_t> negativeZeros = negativeZeroTokens(text);
  std::size_t ordinal = 0;
  const auto asDouble = [&](int, nlohmann::ordered_json::parse_event_t event,
                            nlohmann::ordered_json& parsed) {
    if (event != nlohmann::ordered_json::parse_event_t::value || !parsed.is_number()) return true;
    const bool negativeZero = std::binary_search(negativeZeros.begin(), negativeZeros.end(), ordinal++);
    parsed = negativeZero ? -0.0 : parsed.get<double>();
    return true;
  };
  try {
    return nlohmann::ordered_json::parse(text, asDouble);
  } catch (const nlohmann::json::exception& e) {
    return failf("json: {}", describe(e));
  }
}

Result<RawJson> RawJson::from(std::string_view bytes) {
  std::string repaired;
  if (!nlohmann::json::accept(readableText(bytes, repaired))) return failf("json: invalid raw JSON value");
  return RawJson(std::string(bytes));
}

// Go folds key names before comparing them: ASCII letters match in either case, and so do the two
// non-ASCII runes whose folding reaches ASCII (U+017F long s, U+212A Kelvin sign). Field names are ASCII.
bool keyMatches(std::string_view key, std::string_view field) {
  if (key.size() < field.size()) return false;  // folding only ever makes a key shorter
  std::size_t i = 0;
  std::size_t j = 0;
  for (; i < key.size() && j < field.size(); ++j) {
    const char want = upperAscii(field[j]);
    if (key.substr(i).starts_with("\u017F")) {
      if (want != 'S') return false;
      i += 2;
    } else if (key.substr(i).starts_with("\u212A")) {
      if (want != 'K') return false;
      i += 3;
    } else {
      if (upperAscii(key[i]) != want) return false;
      ++i;
    }
  }
  return i == key.size() && j == field.size();
}

Result<Timestamp> decodeTime(const nlohmann::ordered_json& value) {
  if (value.is_null()) return Timestamp{};
  if (!value.is_string()) return failf("Time.UnmarshalJSON: input is not a JSON string");
  return parseRFC3339(value.get<std::string>());
}

namespace detail {

bool storeValue(nlohmann::ordered_json& value, std::string& out) {
  if (value.is_null()) return true;
  if (!value.is_string()) return false;
  out = std::move(value.get_ref<std::string&>());
  return true;
}

bool storeValue(nlohmann::ordered_json& value, bool& out) {
  if (value.is_null()) return true;
  if (!value.is_boolean()) return false;
  out = value.get<bool>();
  return true;
}

bool storeValue(nlohmann::ordered_json& value, std::int64_t& out) {
  if (value.is_null()) return true;
  if (value.is_number_unsigned()) {
    if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return false;
  } else if (!value.is_number_integer()) {
    return false;  // a fraction or exponent, or no number at all
  }
  out = value.get<std::int64_t>();
  return true;
}

bool storeValue(nlohmann::ordered_json& value, int& out) {
  std::int64_t wide = 0;
  if (value.is_null()) return true;
  if (!storeValue(value, wide) || wide < std::numeric_limits<int>::min() ||
      wide > std::numeric_limits<int>::max())
    return false;
  out = static_cast<int>(wide);
  return true;
}

bool storeValue(nlohmann::ordered_json& value, double& out) {
  if (value.is_null()) return true;
  if (!value.is_number()) return false;
  out = value.get<double>();
  return true;
}

// Go's time.Time reads itself: its errors end the decoding rather than count as type errors.
bool storeTime(nlohmann::ordered_json& value, Timestamp& out, std::optional<Error>& fatal) {
  if (value.is_null()) return true;
  auto time = decodeTime(value);
  if (!time) {
    if (!fatal) fatal = time.error();
  } else {
    out = *time;
  }
  return true;
}

void setTree(nlohmann::ordered_json&& value, RawJson& out) { out = RawJson(encode(value)); }

}  // namespace detail

// Receives nlohmann's parse events (its SAX interface) and reads each value into its place as it comes.
// The open containers form a stack of frames: a record's frame holds the fields its readJson declared, a
// list's frame makes an element for each value, a table's an entry for each key; a value nobody wants or
// of the wrong type is skipped, and a value wanted as a tree is built up in its frame and handed over
// whole when it closes.
class Decoder {
 public:
  // `rootName` names the value in error paths ("" for a whole text).
  explicit Decoder(Target root, std::string_view rootName = {}) : root_(root), rootName_(rootName) {}

  bool null() { return scalar(nullptr); }
  bool boolean(bool value) { return scalar(value); }
  bool number_integer(std::int64_t value) { return scalar(value); }
  bool number_unsigned(std::uint64_t value) { return scalar(value); }
  bool number_float(double value, const std::string&) { return scalar(value); }
  bool string(std::string& value) { return scalar(std::move(value)); }
  bool binary(nlohmann::ordered_json::binary_t&) { return true; }  // never in JSON text
  bool start_object(std::size_t) { return open(false); }
  bool start_array(std::size_t) { return open(true); }
  bool key(std::string& name);
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    syntaxError_ = errorf("json: {}", describe(e));
    return false;
  }

  Status status() const {
    if (syntaxError_) return fail(*syntaxError_);
    if (fatal_) return fail(*fatal_);
    if (typeError_) return fail(*typeError_);
    return {};
  }

  // Replays a parsed value as the events its text would give.
  void replay(const nlohmann::ordered_json& value);

 private:
  struct Frame {
    enum class Kind { record, list, table, skip, tree } kind;
    Target target;
    std::string_view name;              // the field name that led here, for error paths
    std::vector<Reader::Field> fields;  // record: its fields
    Target next;                        // record and table: where the value after the last key goes
    std::string_view nextName;
    int depth = 0;                              // skip and tree: containers open inside
    nlohmann::ordered_json tree;                // tree: the value built so far
    std::vector<nlohmann::ordered_json*> open;  // tree: its open containers
    std::string key;                            // tree: the last key read
  };

  bool scalar(nlohmann::ordered_json value);
  bool open(bool array);
  bool close();
  Target take(std::string_view& name);
  Frame& push(Frame::Kind kind, Target target, std::string_view name);
  nlohmann::ordered_json& treeValue(Frame& frame, nlohmann::ordered_json value);
  void typeError(std::string_view kind, const ValueKind& wanted, std::string_view name);

  Target root_;
  std::string_view rootName_;
  bool rootTaken_ = false;
  std::vector<Frame> stack_;  // frames beyond depth_ are kept for their buffers
  std::size_t depth_ = 0;
  std::optional<Error> syntaxError_, fatal_, typeError_;
};

Decoder::Frame& Decoder::push(Frame::Kind kind, Target target, std::string_view name) {
  if (depth_ == stack_.size()) stack_.emplace_back();
  Frame& frame = stack_[depth_++];
  frame.kind = kind;
  frame.target = target;
  frame.name = name;
  frame.fields.clear();
  frame.next = {};
  frame.nextName = {};
  frame.depth = 0;
  return frame;
}

// The place of the value that arrives now, and the field name it was reached by.
Target Decoder::take(std::string_view& name) {
  if (depth_ == 0) {
    if (rootTaken_) return {};
    rootTaken_ = true;
    name = rootName_;
    return root_;
  }
  Frame& frame = stack_[depth_ - 1];
  if (frame.kind == Frame::Kind::list) return frame.target.kind->element(frame.target.out);
  name = frame.nextName;
  return std::exchange(frame.next, {});
}

void Decoder::typeError(std::string_view kind, const ValueKind& wanted, std::string_view name) {
  if (typeError_) return;
  std::string path;
  for (std::size_t i = 0; i < depth_; ++i)
    if (!stack_[i].name.empty()) path += fmt::format("{}{}", path.empty() ? "" : ".", stack_[i].name);
  if (!name.empty()) path += fmt::format("{}{}", path.empty() ? "" : ".", name);
  if (path.empty()) {
    typeError_ = errorf("json: cannot unmarshal {} into value of type {}", kind, wanted.typeName);
  } else {
    typeError_ =
        errorf("json: cannot unmarshal {} into field \"{}\" of type {}", kind, path, wanted.typeName);
  }
}

bool Decoder::key(std::string& name) {
  Frame& frame = stack_[depth_ - 1];
  if (frame.kind == Frame::Kind::tree) {
    frame.key = std::move(name);
  } else if (frame.kind == Frame::Kind::record) {
    frame.next = {};
    for (const auto& field : frame.fields) {
      if (!keyMatches(name, field.name)) continue;
      frame.next = field.target;
      frame.nextName = field.name;
      break;
    }
  } else if (frame.kind == Frame::Kind::table) {
    frame.next = frame.target.kind->entry(frame.target.out, std::move(name));
    frame.nextName = {};
  }
  return true;
}

nlohmann::ordered_json& Decoder::treeValue(Frame& frame, nlohmann::ordered_json value) {
  nlohmann::ordered_json& parent = *frame.open.back();
  if (parent.is_array()) {
    parent.push_back(std::move(value));
    return parent.back();
  }
  nlohmann::ordered_json& member = parent[std::move(frame.key)];
  member = std::move(value);
  return member;
}

bool Decoder::scalar(nlohmann::ordered_json value) {
  if (depth_ > 0) {
    Frame& frame = stack_[depth_ - 1];
    if (frame.kind == Frame::Kind::skip) return true;
    if (frame.kind == Frame::Kind::tree) {
      treeValue(frame, std::move(value));
      return true;
    }
  }
  std::string_view name;
  const Target target = take(name);
  if (!target.kind) return true;
  const ValueKind& kind = *target.kind;
  switch (kind.shape) {
    case ValueKind::Shape::scalar:
      if (!kind.store(target.out, value, fatal_)) typeError(describeKind(value), kind, name);
      break;
    case ValueKind::Shape::record:
      if (!value.is_null()) typeError(describeKind(value), kind, name);
      break;
    case ValueKind::Shape::list:
    case ValueKind::Shape::table:
      if (value.is_null()) {
        kind.clear(target.out);
      } else {
        typeError(describeKind(value), kind, name);
      }
      break;
    case ValueKind::Shape::tree:
      kind.tree(target.out, std::move(value));
      break;
  }
  return true;
}

bool Decoder::open(bool array) {
  if (depth_ > 0) {
    Frame& frame = stack_[depth_ - 1];
    if (frame.kind == Frame::Kind::skip) {
      ++frame.depth;
      return true;
    }
    if (frame.kind == Frame::Kind::tree) {
      frame.open.push_back(
          &treeValue(frame, array ? nlohmann::ordered_json::array() : nlohmann::ordered_json::object()));
      return true;
    }
  }
  std::string_view name;
  const Target target = take(name);
  const std::string_view opened = array ? "array" : "object";
  if (!target.kind) {
    push(Frame::Kind::skip, target, name);
    return true;
  }
  const ValueKind& kind = *target.kind;
  using Shape = ValueKind::Shape;
  if (kind.shape == Shape::tree) {
    Frame& frame = push(Frame::Kind::tree, target, name);
    frame.tree = array ? nlohmann::ordered_json::array() : nlohmann::ordered_json::object();
    frame.open.assign(1, &frame.tree);
  } else if (kind.shape == Shape::record && !array) {
    Frame& frame = push(Frame::Kind::record, target, name);
    Reader declared(frame.fields);
    kind.fields(target.out, declared);
  } else if (kind.shape == Shape::list && array) {
    kind.clear(target.out);
    push(Frame::Kind::list, target, name);
  } else if (kind.shape == Shape::table && !array) {
    push(Frame::Kind::table, target, name);
  } else {
    typeError(opened, kind, name);
    push(Frame::Kind::skip, {}, name);
  }
  return true;
}

bool Decoder::close() {
  Frame& frame = stack_[depth_ - 1];
  if (frame.kind == Frame::Kind::skip && frame.depth > 0) {
    --frame.depth;
    return true;
  }
  if (frame.kind == Frame::Kind::tree) {
    frame.open.pop_back();
    if (!frame.open.empty()) return true;
    frame.target.kind->tree(frame.target.out, std::move(frame.tree));
    frame.tree = nullptr;
  }
  if (frame.kind == Frame::Kind::list && frame.target.kind->done) frame.target.kind->done(frame.target.out);
  --depth_;
  return true;
}

void Decoder::replay(const nlohmann::ordered_json& value) {
  using Type = nlohmann::ordered_json::value_t;
  switch (value.type()) {
    case Type::object:
      start_object(value.size());
      for (auto it = value.begin(); it != value.end(); ++it) {
        std::string name = it.key();
        key(name);
        replay(*it);
      }
      end_object();
      break;
    case Type::array:
      start_array(value.size());
      for (const auto& element : value) replay(element);
      end_array();
      break;
    default:
      scalar(value);
  }
}

void Reader::add(std::string_view key, Target target) {
  if (fields_) return fields_->push_back({key, target});
  if (!object_->is_object()) return;
  for (auto it = object_->begin(); it != object_->end(); ++it) {
    if (!keyMatches(it.key(), key)) continue;
    Decoder decoder(target, key);
    decoder.replay(*it);
    if (auto status = decoder.status(); !status && !error_) error_ = std::move(status.error());
  }
}

Status Reader::status() const {
  if (error_) return fail(*error_);
  return {};
}

Status decodeText(std::string_view bytes, Target target, bool wholeText) {
  std::string repaired;
  const std::string_view text = readableText(bytes, repaired);
  Decoder decoder(target);
  try {
    nlohmann::ordered_json::sax_parse(text, &decoder, nlohmann::ordered_json::input_format_t::json,
                                      wholeText);
  } catch (const nlohmann::json::exception& e) {
    return failf("json: {}", describe(e));
  }
  return decoder.status();
}

Status decodeTree(const nlohmann::ordered_json& value, Target target) {
  Decoder decoder(target);
  decoder.replay(value);
  return decoder.status();
}

}  // namespace korva::json
