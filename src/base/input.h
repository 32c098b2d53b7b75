// Reading a command's standard input to its end.
#pragma once

#include <istream>
#include <string>

#include "base/error.h"

namespace korva {

// Everything left on in, untrimmed. A stream that cannot be read (standard input closed, or redirected
// from a directory) gives "reading stdin: <cause>" instead of the exception the stream buffer throws.
Result<std::string> readAllStdin(std::istream& in);

}  // namespace korva
