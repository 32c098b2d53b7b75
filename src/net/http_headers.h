// HTTP header fields in arrival order, looked up without regard to letter case.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korva {

class HttpHeaders {
 public:
  using Field = std::pair<std::string, std::string>;

  HttpHeaders() = default;
  HttpHeaders(std::initializer_list<Field> fields) : fields_(fields) {}

  // Appends a field, keeping any earlier one of the same name.
  void add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
  // Replaces every field of that name with this one.
  void set(std::string name, std::string value);
  void remove(std::string_view name);

  // The first value of that name.
  std::optional<std::string> find(std::string_view name) const;
  // The first value of that name, or "".
  std::string get(std::string_view name) const { return find(name).value_or(""); }
  bool has(std::string_view name) const { return find(name).has_value(); }
  std::vector<std::string> values(std::string_view name) const;

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  void clear() { fields_.clear(); }

  static bool sameName(std::string_view a, std::string_view b);

  // Fields that carry credentials: Authorization, Proxy-Authorization, Cookie and the API-key fields
  // (X-Typesense-Api-Key, X-Sourcebot-Api-Key, …: any name ending in "-Api-Key").
  static bool carriesCredentials(std::string_view name);
  bool carriesCredentials() const;
  void removeCredentials();

 private:
  std::vector<Field> fields_;
};

}  // namespace korva
