// Errors of system calls, worded like Go's os package ("open /etc/x: permission denied").
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace korva {

// The system's text for an errno value, starting lower-case: "no such file or directory".
std::string errnoText(int errnoValue);

// "<operation> <path>: <errno text>".
Error pathError(std::string_view operation, std::string_view path, int errnoValue);

}  // namespace korva
