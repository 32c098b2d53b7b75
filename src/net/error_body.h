// The body of an answer that is not a success, as the HTTP client hands it over for error messages: a
// server's error page can be megabytes, so only its first 4 KiB are kept (never splitting a UTF-8
// character), followed by a note of how large it was.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korva {

inline constexpr std::size_t kErrorBodyLimit = 4096;

// start (the first bytes of a body of wholeSize bytes; at least kErrorBodyLimit of them when the body is
// longer) unchanged when the body fits in kErrorBodyLimit bytes; else its first bytes and
// "... [<wholeSize> bytes in all, cut at 4096]".
std::string errorBodyText(std::string_view start, std::size_t wholeSize);

}  // namespace korva
