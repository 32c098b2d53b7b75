/*
 * Cuts a long error body for messages, judging by wholeSize because start may already be only a
 * kept prefix.
 */
#include "net/error_body.h"

#include <fmt/format.h>

#include "base/strings.h"

namespace korva {

std::string errorBodyText(std::string_view start, std::size_t wholeSize) {
  if (wholeSize <= kErrorBodyLimit) return std::string(start);
  return fmt::format("{}... [{} bytes in all, cut at {}]", utf8Prefix(start, kErrorBodyLimit), wholeSize,
                     kErrorBodyLimit);
}

}  // namespace korva
