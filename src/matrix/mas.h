// MAS (the Matrix authentication service) administered through its command-line tool: `mas-cli manage`
// run inside the MAS deployment with `kubectl exec`, each argument its own word (no shell).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace korva::matrix {

// What one mas-cli run printed (standard output and error interleaved) and, when it could not be started
// or exited with a non-zero status, why.
struct masOutput {
  std::string output;
  std::optional<Error> error;
};

// kubectl exec -n <namespace> deployment/matrix-matrix-authentication-service -- mas-cli manage <args…>
masOutput masExec(const std::string& kubeNamespace, const std::vector<std::string>& args);

// Registers a non-admin user with a display name. An existing user is kept as it is: created = false.
Result<bool> masRegisterUser(const std::string& kubeNamespace, const std::string& username,
                             const std::string& displayName);

// Issues a new compatibility access token for the user: the first "mct_…" run in mas-cli's output.
Result<std::string> masIssueToken(const std::string& kubeNamespace, const std::string& username);

}  // namespace korva::matrix
