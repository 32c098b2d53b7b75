/*
 * Stores header fields as a flat list, where every lookup and removal scans from the front and
 * compares names through sameName, ignoring letter case. Repeated fields therefore keep their
 * order.
 */
#include "net/http_headers.h"

#include <algorithm>
#include <cctype>

namespace korva {

bool HttpHeaders::sameName(std::string_view a, std::string_view b) {
  // The lambda takes unsigned char because tolower is undefined for negative values, which a plain
  // char can hold for bytes above 127.
  return std::ranges::equal(
      a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

bool HttpHeaders::carriesCredentials(std::string_view name) {
  constexpr std::string_view kApiKey = "-Api-Key";
  // The strict size check keeps the subtraction from wrapping and requires something before the
  // suffix: "X-Api-Key" matches, "-Api-Key" alone does not.
  return sameName(name, "Authorization") || sameName(name, "Proxy-Authorization") ||
         sameName(name, "Cookie") ||
         (name.size() > kApiKey.size() && sameName(name.substr(name.size() - kApiKey.size()), kApiKey));
}

bool HttpHeaders::carriesCredentials() const {
  return std::ranges::any_of(fields_, [](const Field& field) { return carriesCredentials(field.first); });
}

void HttpHeaders::removeCredentials() {
  std::erase_if(fields_, [](const Field& field) { return carriesCredentials(field.first); });
}

void HttpHeaders::set(std::string name, std::string value) {
  // The new field goes to the end, not to the old one's place.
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
