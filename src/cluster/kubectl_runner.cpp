/*
 * Prepends kubectl to the caller's arguments, hands them with the optional input to process::run,
 * and returns its error without added context.
 */
#include "cluster/kubectl_runner.h"

#include "base/process.h"

namespace korva::cluster {

Status defaultKubectlRunner(const std::optional<std::string>& input, const std::vector<std::string>& args) {
  process::Command command{.argv = {"kubectl"}, .input = input};
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  auto outcome = process::run(command);
  if (!outcome) return fail(outcome.error());
  return {};
}

}  // namespace korva::cluster
