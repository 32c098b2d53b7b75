// A small text-template engine with the syntax and white-space rules of Go's text/template, limited to
// what the scaffold templates use:
//   {{.Field}}                      the field's value (a boolean as true or false)
//   {{if .Field}} … {{else}} … {{end}}   a section kept when the field is true or non-empty text
//   {{- …}} and {{… -}}              trim the white space (blanks, tabs, newlines) before or after the
//                                    action; the "-" must be separated from the action by white space
// Text is copied as it is: no escaping of any kind.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace korva::cluster {

using TemplateValue = std::variant<std::string, bool>;
using TemplateData = std::map<std::string, TemplateValue, std::less<>>;

class TextTemplate {
 public:
  // Parses text; errors read "template: <name>:<line>: <what>".
  static Result<TextTemplate> parse(std::string name, std::string_view text);

  // The text with every action carried out; a field missing from data is an error.
  Result<std::string> execute(const TemplateData& data) const;

  struct Node;

 private:
  TextTemplate(std::string name, std::vector<Node> nodes);

  std::string name_;
  std::shared_ptr<const std::vector<Node>> nodes_;
};

}  // namespace korva::cluster
