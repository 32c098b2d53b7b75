// What the clients of the cluster's query services (Loki, Typesense, Sourcebot) share: the API key
// lookup and the most answer bytes any of them reads.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/environment.h"
#include "base/error.h"

namespace korva::cluster {

// Answers past this size end the request with an error instead of filling memory.
inline constexpr std::size_t kMaxAnswerBytes = 64 << 20;

// The variable's value when it is not empty; else the content of the file at `homeRelativePath` under
// the home directory, trimmed of surrounding white space, when that is not empty; else `missingMessage`
// as the error.
Result<std::string> tokenFromEnvironmentOrFile(const Environment& env, std::string_view variable,
                                               std::string_view homeRelativePath,
                                               std::string_view missingMessage);

}  // namespace korva::cluster
