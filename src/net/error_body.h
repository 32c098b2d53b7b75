// The answer body as it goes into an error message: a server's error page can be megabytes, so the
// message keeps its first 4 KiB (never splitting a UTF-8 character) and says how large it was.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korva {

inline constexpr std::size_t kErrorBodyLimit = 4096;

// body unchanged up to kErrorBodyLimit bytes; longer, its first bytes and
// "... [<n> bytes in all, cut at 4096]".
std::string errorBodyText(std::string_view body);

}  // namespace korva
