/*
 * Words errno values as Go does, from the system's own text with a lower-case first letter,
 * optionally behind an operation and a path.
 */
#include "base/system_error.h"

#include <cctype>
#include <cstring>

namespace korva {

std::string errnoText(int errnoValue) {
  char buffer[256];
  // This is the GNU strerror_r: it returns the text's address, which need not be buffer.
  std::string text = strerror_r(errnoValue, buffer, sizeof buffer);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error pathError(std::string_view operation, std::string_view path, int errnoValue) {
  return errorf("{} {}: {}", operation, path, errnoText(errnoValue));
}

}  // namespace korva
