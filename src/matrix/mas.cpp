/*
 * Runs mas-cli in the cluster through kubectl and turns what it prints into results. masExec hands
 * back output and failure side by side, so that masRegisterUser can recognise an existing user in
 * a failed run and masIssueToken can pick the token out of whatever else was printed.
 */
#include "matrix/mas.h"

#include <re2/re2.h>

#include "base/process.h"
#include "base/strings.h"

namespace korva::matrix {
namespace {

constexpr const char* kMasDeployment = "deployment/matrix-matrix-authentication-service";
// MAS gives compatibility access tokens this prefix.
constexpr const char* kCompatTokenPrefix = "mct_";

// Compiled once, on first use, and then shared by the masking and the token search. The group
// around the whole pattern is what PartialMatch copies out, prefix included.
const RE2& compatTokenPattern() {
  static const RE2 pattern(R"((mct_[A-Za-z0-9_]+))");
  return pattern;
}

// The output with every compatibility token in it masked: a run that failed after issuing one must not
// show it in the error.
std::string withoutTokens(std::string_view output) {
  std::string text(trimSpace(output));
  RE2::GlobalReplace(&text, compatTokenPattern(), "mct_xxxxx");
  return text;
}

}  // namespace

masOutput masExec(const std::string& kubeNamespace, const std::vector<std::string>& args) {
  process::Command command{
      .argv = {"kubectl", "exec", "-n", kubeNamespace, kMasDeployment, "--", "mas-cli", "manage"},
      .out = process::StdoutTo::capture,
      .err = process::StderrTo::mergedIntoStdout};
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  auto outcome = process::execute(command);
  if (!outcome) return {"", outcome.error()};
  masOutput result{std::move(outcome->out), std::nullopt};
  // A non-zero exit keeps the output beside the error, because the callers read that text to tell
  // one failure from another.
  if (auto status = outcome->check(); !status) result.error = status.error();
  return result;
}

Result<bool> masRegisterUser(const std::string& kubeNamespace, const std::string& username,
                             const std::string& displayName) {
  masOutput run = masExec(kubeNamespace,
                          {"register-user", "--yes", "--no-admin", "--display-name", displayName, username});
  if (!run.error) return true;
  // This text in a failed run is the one sign of an existing user, and it makes the result a
  // success holding false. If the wording differed, every existing user would become an error.
  if (run.output.find("User already exists") != std::string::npos) return false;
  return failf("register-user {}: {}\n{}", goQuote(username), run.error->message(), trimSpace(run.output));
}

Result<std::string> masIssueToken(const std::string& kubeNamespace, const std::string& username) {
  masOutput run = masExec(kubeNamespace, {"issue-compatibility-token", username});
  if (run.error)
    return failf("issue-compatibility-token {}: {}\n{}", goQuote(username), run.error->message(),
                 withoutTokens(run.output));
  std::string token;
  if (!RE2::PartialMatch(run.output, compatTokenPattern(), &token))
    return failf("issue-compatibility-token {}: no {} token in output:\n{}", goQuote(username),
                 kCompatTokenPrefix, trimSpace(run.output));
  return token;
}

}  // namespace korva::matrix
