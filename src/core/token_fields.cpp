#include "core/token_fields.h"

#include <fmt/format.h>

#include "base/json.h"

namespace korva {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Walks one JSON text, copying it to `out` and masking the values of token fields on the way.
class Masker {
 public:
  explicit Masker(std::string_view in) : in_(in) {}

  std::string run() {
    // Whatever follows (trailing white space, or text that is not JSON) is copied as it is.
    value();
    out_.append(in_.substr(pos_));
    return std::move(out_);
  }

 private:
  void copyBlanks() {
    const std::size_t start = pos_;
    while (pos_ < in_.size() && isBlank(in_[pos_])) ++pos_;
    out_.append(in_.substr(start, pos_ - start));
  }

  bool at(char c) const { return pos_ < in_.size() && in_[pos_] == c; }

  // Moves past one string and returns its text with the quotes; false when it does not end.
  bool skipString(std::string_view& text) {
    const std::size_t start = pos_++;
    while (pos_ < in_.size() && in_[pos_] != '"') pos_ += in_[pos_] == '\\' ? 2 : 1;
    if (pos_ >= in_.size()) {
      pos_ = start;  // copied as it is with the rest
      return false;
    }
    text = in_.substr(start, ++pos_ - start);
    return true;
  }

  // Moves past one value and returns its text.
  bool skipValue(std::string_view& text) {
    const std::size_t start = pos_;
    const std::size_t outSize = out_.size();
    const bool ok = value();
    out_.resize(outSize);
    text = in_.substr(start, pos_ - start);
    return ok;
  }

  bool value() {
    copyBlanks();
    if (pos_ >= in_.size()) return false;
    if (at('{')) return object();
    if (at('[')) return array();
    if (at('"')) {
      std::string_view text;
      if (!skipString(text)) return false;
      out_.append(text);
      return true;
    }
    const std::size_t start = pos_;
    while (pos_ < in_.size() && !isBlank(in_[pos_]) && in_[pos_] != ',' && in_[pos_] != '}' &&
           in_[pos_] != ']')
      ++pos_;
    out_.append(in_.substr(start, pos_ - start));
    return pos_ > start;
  }

  bool array() {
    out_ += in_[pos_++];
    copyBlanks();
    if (at(']')) {
      out_ += in_[pos_++];
      return true;
    }
    for (;;) {
      if (!value()) return false;
      copyBlanks();
      if (!at(',') && !at(']')) return false;
      out_ += in_[pos_++];
      if (in_[pos_ - 1] == ']') return true;
    }
  }

  bool object() {
    out_ += in_[pos_++];
    copyBlanks();
    if (at('}')) {
      out_ += in_[pos_++];
      return true;
    }
    for (;;) {
      copyBlanks();
      std::string_view key;
      if (!at('"') || !skipString(key)) return false;
      out_.append(key);
      copyBlanks();
      if (!at(':')) return false;
      out_ += in_[pos_++];
      if (isTokenField(keyText(key))) {
        copyBlanks();
        std::string_view text;
        if (!skipValue(text)) return false;
        const bool hidesNothing = text == "null" || text == "\"\"";
        out_.append(hidesNothing ? text : fmt::format("\"{}\"", kMaskedToken));
      } else if (!value()) {
        return false;
      }
      copyBlanks();
      if (!at(',') && !at('}')) return false;
      out_ += in_[pos_++];
      if (in_[pos_ - 1] == '}') return true;
    }
  }

  // The key as readers see it, escapes resolved (only a key that has any needs the parser).
  static std::string keyText(std::string_view quoted) {
    const std::string_view inner = quoted.substr(1, quoted.size() - 2);
    if (inner.find('\\') == std::string_view::npos) return std::string(inner);
    auto parsed = json::parse(quoted);
    return parsed && parsed->is_string() ? parsed->get<std::string>() : std::string();
  }

  std::string_view in_;
  std::size_t pos_ = 0;
  std::string out_;
};

}  // namespace

bool isTokenField(std::string_view name) {
  constexpr std::string_view suffix = "token";
  if (name.size() < suffix.size()) return false;
  name.remove_prefix(name.size() - suffix.size());
  for (std::size_t i = 0; i < suffix.size(); ++i)
    if (lowerAscii(name[i]) != suffix[i]) return false;
  return true;
}

std::string maskTokenFields(std::string_view json) { return Masker(json).run(); }

}  // namespace korva
