// The process environment behind a seam: the real one reads getenv, tests pass a map.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace korva {

class Environment {
 public:
  virtual ~Environment() = default;
  virtual std::optional<std::string> lookup(std::string_view name) const = 0;
  // The value, or "" when unset.
  std::string get(std::string_view name) const { return lookup(name).value_or(""); }
};

// The real process environment.
class SystemEnvironment : public Environment {
 public:
  std::optional<std::string> lookup(std::string_view name) const override;
};

// A fixed set of variables, for tests.
class MapEnvironment : public Environment {
 public:
  MapEnvironment() = default;
  MapEnvironment(std::initializer_list<std::pair<const std::string, std::string>> vars) : vars_(vars) {}
  void set(std::string name, std::string value) { vars_[std::move(name)] = std::move(value); }
  std::optional<std::string> lookup(std::string_view name) const override {
    auto it = vars_.find(std::string(name));
    if (it == vars_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::map<std::string, std::string> vars_;
};

}  // namespace korva
