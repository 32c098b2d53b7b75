// What the clients of the cluster's query services (Loki, Typesense, Sourcebot) share: the API key lookup.
#pragma once

#include <string>
#include <string_view>

#include "base/environment.h"
#include "base/error.h"

namespace korva::cluster {

// The variable's value when it is not empty; else the content of the file at `homeRelativePath` under
// the home directory, trimmed of surrounding white space, when that is not empty; else `missingMessage`
// as the error.
Result<std::string> tokenFromEnvironmentOrFile(const Environment& env, std::string_view variable,
                                               std::string_view homeRelativePath,
                                               std::string_view missingMessage);

}  // namespace korva::cluster
