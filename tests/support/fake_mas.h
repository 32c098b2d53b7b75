// A `kubectl` that plays `mas-cli manage` inside the MAS deployment, for `matrix provision`:
//   kubectl exec -n <namespace> deployment/matrix-matrix-authentication-service -- mas-cli manage …
//     register-user --yes --no-admin --display-name <name> <user>
//         creates the user; an existing one fails with "Error: User already exists" (exit status 1)
//     issue-compatibility-token <user>
//         logs "Compatibility token issued: mct_…" as MAS does; an unknown user fails (exit status 1)
// Like the real kubectl it first prints a "Defaulted container" notice on standard error. Another
// namespace fails as kubectl does; other arguments fail as mas-cli's argument parser does. Every call's
// argument words are recorded exactly.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace korva::testing {

class FakeMas {
 public:
  explicit FakeMas(std::string kubeNamespace = "matrix");

  const std::string& binDir() const { return binDir_; }
  // "<binDir>:/usr/bin:/bin"
  std::string path() const;

  // An account that exists before the test.
  void addUser(const std::string& username, const std::string& displayName);
  // The display name the account was registered with; nothing when it does not exist.
  std::optional<std::string> displayName(const std::string& username) const;
  // The tokens issued to the account, oldest first.
  std::vector<std::string> tokens(const std::string& username) const;

  // Lines printed on standard error before the token of every issue-compatibility-token.
  void setTokenWarnings(const std::string& lines);
  // Every later call of the sub-command prints `output` and exits with `exitCode` instead.
  void answer(const std::string& subcommand, int exitCode, const std::string& output);

  // The argument words of each call so far, in order.
  std::vector<std::vector<std::string>> calls() const;

 private:
  TempDir dir_;
  std::string binDir_;
  std::string stateDir_;
};

}  // namespace korva::testing
