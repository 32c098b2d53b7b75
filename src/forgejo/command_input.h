// What the issue, comment and pull-request commands take from their arguments, environment and standard
// input: a positive item number, the repository (inferred from the checkout when none is given), the
// token that goes with it, and a body read to the end of the input.
#pragma once

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>

#include "base/environment.h"
#include "base/error.h"

namespace korva::forgejo {

// An optional sign and decimal digits that fit a signed 64-bit integer, at least 1. Anything else fails
// with "<what> must be a positive integer, got <text quoted>" ("issue", "PR number").
Result<std::int64_t> parsePositiveNumber(std::string_view text, std::string_view what);

// repo itself when not empty; otherwise the owner/name of the checkout's "origin" remote, or
// "--repo not set and could not infer from git remote: <cause>". Never touches the network.
Result<std::string> repoOrInferred(const std::string& repo);

// Where a command's calls go.
struct ForgejoTarget {
  std::string baseUrl;  // "https://" + host
  std::string repo;     // owner/name
  std::string token;
};

// repoOrInferred(repo), then the token for host (resolveForgejoToken, its error unchanged; a skipped token
// source is said on warnings).
Result<ForgejoTarget> resolveTarget(const Environment& env, const std::string& host, const std::string& repo,
                                    std::ostream* warnings);

// Everything left on in, untrimmed; a failing stream gives "reading stdin: <cause>".
Result<std::string> readAllInput(std::istream& in);

}  // namespace korva::forgejo
