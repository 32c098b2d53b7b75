#include "net/error_body.h"

#include <fmt/format.h>

#include "base/strings.h"

namespace korva {

std::string errorBodyText(std::string_view body) {
  if (body.size() <= kErrorBodyLimit) return std::string(body);
  return fmt::format("{}... [{} bytes in all, cut at {}]", utf8Prefix(body, kErrorBodyLimit), body.size(),
                     kErrorBodyLimit);
}

}  // namespace korva
