// The reason phrases of HTTP status codes, as Go's net/http writes them.
#pragma once

#include <string_view>

namespace korva {

// "OK", "Not Found", …; empty for a code Go does not know (it then writes "status code <n>").
std::string_view statusText(int status);

}  // namespace korva
