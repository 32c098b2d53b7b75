// Running `kubectl` for the cluster commands, behind a seam so tests can stand in for it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace korva::cluster {

// Runs kubectl with the arguments, its standard input fed from the bytes when given; kubectl's standard
// output and standard error are the program's own. Fails when kubectl cannot be started or exits with a
// non-zero status.
using KubectlRunner =
    std::function<Status(const std::optional<std::string>& input, const std::vector<std::string>& args)>;

// The real kubectl, looked up on PATH.
Status defaultKubectlRunner(const std::optional<std::string>& input, const std::vector<std::string>& args);

}  // namespace korva::cluster
