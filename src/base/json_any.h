// Reading JSON into plain values as Go's json.Unmarshal reads it into an interface value.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "base/error.h"

namespace korva::json {

// Exactly one JSON value, every number a double, so that -0 keeps its sign (nlohmann reads the text -0
// as the integer 0); keys keep their document order, invalid UTF-8 reads as U+FFFD.
Result<nlohmann::ordered_json> parseAny(std::string_view bytes);

}  // namespace korva::json
