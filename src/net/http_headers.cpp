#include "net/http_headers.h"

#include <algorithm>
#include <cctype>

namespace korva {

bool HttpHeaders::sameName(std::string_view a, std::string_view b) {
  return std::ranges::equal(
      a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

void HttpHeaders::set(std::string name, std::string value) {
  remove(name);
  add(std::move(name), std::move(value));
}

void HttpHeaders::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& field) { return sameName(field.first, name); });
}

std::optional<std::string> HttpHeaders::find(std::string_view name) const {
  for (const auto& [fieldName, value] : fields_)
    if (sameName(fieldName, name)) return value;
  return std::nullopt;
}

std::vector<std::string> HttpHeaders::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [fieldName, value] : fields_)
    if (sameName(fieldName, name)) out.push_back(value);
  return out;
}

}  // namespace korva
