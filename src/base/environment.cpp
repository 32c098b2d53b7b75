/*
 * Looks variables up with getenv, copying the name because a string_view need not be
 * NUL-terminated.
 */
#include "base/environment.h"

#include <cstdlib>

namespace korva {

std::optional<std::string> SystemEnvironment::lookup(std::string_view name) const {
  const char* value = std::getenv(std::string(name).c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

}  // namespace korva
