/*
 * Turns template text into a tree of nodes once and then renders that tree against a map of
 * values. The parser walks the text from one "{{" to the next, adds the text between actions as
 * nodes, and keeps a stack of open sections that tells where the next node goes. The executor
 * walks the finished tree, appends to one output string and descends into the chosen branch of a
 * condition. Syntax errors therefore appear while parsing, and missing fields while rendering.
 */
#include "cluster/text_template.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "base/strings.h"

namespace korva::cluster {

struct TextTemplate::Node {
  enum class Kind { text, field, condition };
  Kind kind = Kind::text;
  std::string value;  // the text, or the field's name
  int line = 0;       // where the action starts
  std::vector<Node> then;
  std::vector<Node> otherwise;
};

namespace {

using Node = TextTemplate::Node;

// Lists the four characters itself because std::isspace would also accept vertical tab and form
// feed, which Go's trimming leaves in place.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool isFieldName(std::string_view name) {
  // The casts matter: passing a negative char, as a byte above 127 can be, to the cctype functions
  // is undefined behavior.
  if (name.empty() || !(std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_')) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

// A field reference ".Name", or "" when operand is not one.
std::string_view fieldOf(std::string_view operand) {
  if (operand.size() < 2 || operand[0] != '.' || !isFieldName(operand.substr(1))) return {};
  return operand.substr(1);
}

// One section being filled while parsing: the top level, or the then/else part of an open {{if}}.
struct OpenSection {
  std::vector<Node>* nodes;
  // Points into the parent section's vector. That stays valid because new nodes go to the
  // innermost section, so the parent's vector can't grow until this section is popped.
  Node* condition;  // nullptr at the top level
  bool inElse = false;
};

class Parser {
 public:
  Parser(const std::string& name, std::string_view text) : name_(name), text_(text) {}

  Result<std::vector<Node>> parse() {
    std::vector<Node> top;
    std::vector<OpenSection> open{{&top, nullptr}};
    size_t pos = 0;
    bool trimNext = false;
    while (pos < text_.size()) {
      const size_t start = text_.find("{{", pos);
      std::string_view text =
          text_.substr(pos, start == std::string_view::npos ? std::string_view::npos : start - pos);
      // Carries out the "-}}" of the previous action. If nothing but white space stood between two
      // actions, the text becomes empty and addText drops it.
      if (trimNext)
        while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
      if (start == std::string_view::npos) {
        addText(*open.back().nodes, text);
        break;
      }
      const int line = lineAt(start);
      size_t inner = start + 2;
      // The white space after "-" is required, so "{{-x}}" is no trim marker and its "-" stays
      // part of the action.
      if (text_.size() > inner + 1 && text_[inner] == '-' && isSpace(text_[inner + 1])) {
        while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
        inner += 2;
      }
      addText(*open.back().nodes, text);

      const size_t close = text_.find("}}", inner);
      if (close == std::string_view::npos) return fail(errorAt(line, "unclosed action"));
      size_t innerEnd = close;
      trimNext = false;
      // The length check keeps the look back inside the action, so a blank already used up by "{{-
      // " can't also serve the closing marker.
      if (innerEnd >= inner + 2 && text_[innerEnd - 1] == '-' && isSpace(text_[innerEnd - 2])) {
        trimNext = true;
        innerEnd -= 2;
      }
      pos = close + 2;
      if (auto status = action(open, trimSpace(text_.substr(inner, innerEnd - inner)), line); !status)
        return fail(status.error());
    }
    // Reports the line of the innermost unclosed {{if}}, not the last line of the text.
    if (open.size() > 1) return fail(errorAt(open.back().condition->line, "unexpected EOF"));
    return top;
  }

 private:
  Status action(std::vector<OpenSection>& open, std::string_view action, int line) {
    if (auto field = fieldOf(action); !field.empty()) {
      open.back().nodes->push_back({Node::Kind::field, std::string(field), line});
      return {};
    }
    if (action == "end") {
      if (open.size() == 1) return fail(errorAt(line, "unexpected {{end}}"));
      open.pop_back();
      return {};
    }
    if (action == "else") {
      // The top level has no condition to attach an else part to, and a second {{else}} would go
      // on filling the same one.
      if (open.size() == 1 || open.back().inElse) return fail(errorAt(line, "unexpected {{else}}"));
      open.back().inElse = true;
      // Redirects the open section instead of pushing a new one, so a single {{end}} closes both
      // parts.
      open.back().nodes = &open.back().condition->otherwise;
      return {};
    }
    // Needs white space after "if": a bare {{if}} or {{iffy}} ends up as an unsupported action,
    // and so does {{else if .X}}, since "else" must match exactly.
    if (action.starts_with("if") && action.size() > 2 && isSpace(action[2])) {
      auto field = fieldOf(trimSpace(action.substr(2)));
      if (field.empty())
        return fail(errorAt(line, fmt::format("unsupported condition in {}", goQuote(action))));
      auto& nodes = *open.back().nodes;
      nodes.push_back({Node::Kind::condition, std::string(field), line});
      // Both pointers are taken after the push_back above, which may have moved the nodes.
      open.push_back({&nodes.back().then, &nodes.back()});
      return {};
    }
    return fail(errorAt(line, fmt::format("unsupported action {}", goQuote(action))));
  }

  static void addText(std::vector<Node>& nodes, std::string_view text) {
    if (!text.empty()) nodes.push_back({Node::Kind::text, std::string(text)});
  }

  int lineAt(size_t offset) const {
    return 1 + static_cast<int>(std::count(text_.begin(), text_.begin() + offset, '\n'));
  }

  Error errorAt(int line, std::string_view what) const {
    return errorf("template: {}:{}: {}", name_, line, what);
  }

  const std::string& name_;
  std::string_view text_;
};

class Executor {
 public:
  Executor(const std::string& name, const TemplateData& data) : name_(name), data_(data) {}

  Status run(const std::vector<Node>& nodes, std::string& out) const {
    for (const Node& node : nodes) {
      if (node.kind == Node::Kind::text) {
        out += node.value;
        continue;
      }
      // Conditions are looked up too, so testing a missing field is an error and not false. Fields
      // inside the branch not taken are not looked up.
      auto value = lookup(node);
      if (!value) return fail(value.error());
      if (node.kind == Node::Kind::field) {
        if (const auto* text = std::get_if<std::string>(*value)) {
          out += *text;
        } else {
          out += std::get<bool>(**value) ? "true" : "false";
        }
        continue;
      }
      if (auto status = run(truth(**value) ? node.then : node.otherwise, out); !status) return status;
    }
    return {};
  }

 private:
  Result<const TemplateValue*> lookup(const Node& node) const {
    auto it = data_.find(node.value);
    if (it == data_.end()) {
      return failf("template: {}:{}: executing {} at <.{}>: can't evaluate field {}", name_, node.line,
                   goQuote(name_), node.value, node.value);
    }
    return &it->second;
  }

  // Text is true when it is not empty, so the text "false" counts as true.
  static bool truth(const TemplateValue& value) {
    if (const auto* text = std::get_if<std::string>(&value)) return !text->empty();
    return std::get<bool>(value);
  }

  const std::string& name_;
  const TemplateData& data_;
};

}  // namespace

// The tree is shared and const, so copies of a template don't copy the nodes.
TextTemplate::TextTemplate(std::string name, std::vector<Node> nodes)
    : name_(std::move(name)), nodes_(std::make_shared<const std::vector<Node>>(std::move(nodes))) {}

Result<TextTemplate> TextTemplate::parse(std::string name, std::string_view text) {
  auto nodes = Parser(name, text).parse();
  if (!nodes) return fail(nodes.error());
  // The parser holds a reference to name, so name may be moved from only here, after the parser is
  // gone.
  return TextTemplate(std::move(name), std::move(*nodes));
}

Result<std::string> TextTemplate::execute(const TemplateData& data) const {
  std::string out;
  // A failed run can leave partial text in out; returning the error drops it.
  if (auto status = Executor(name_, data).run(*nodes_, out); !status) return fail(status.error());
  return out;
}

}  // namespace korva::cluster
