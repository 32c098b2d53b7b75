// Base64 (RFC 4648): the standard alphabet with padding, or the URL-safe alphabet without.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korva {

enum class Base64 { standard, urlNoPadding };

std::string base64Encode(std::string_view bytes, Base64 variant = Base64::standard);
// The standard alphabet with padding; nothing for text that is not exactly that.
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace korva
