// The LogQL query of `logs` and its time span, built from the command's flags.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cluster/logs.h"

namespace korva::cluster {

// "{namespace=\"agents\", pod=~\"kube-slot-.*\"} |~ \"error\"": the label matchers of the flags that
// are set (a pod holding a regular-expression character is matched with =~), then the line filter
// of --grep. At least one label flag must be set.
Result<std::string> buildLogQuery(const LogsOptions& opts);

// A Go duration such as 15m, 1h or 2h30m.
Result<std::chrono::nanoseconds> parseSinceDuration(std::string_view text);

}  // namespace korva::cluster
