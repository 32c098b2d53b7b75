/*
 * Turns a KorvaInvocation into a child process and, in runKorva, waits for its end and collects
 * the output. Both runKorva overloads go through KorvaProcess, which supplies the temporary home
 * that korvaSpec uses as the default HOME.
 */
#include "support/run_korva.h"

#include <gtest/gtest.h>

#include <csignal>

namespace korva::testing {
namespace {

ChildSpec korvaSpec(const KorvaInvocation& invocation, const std::string& home) {
  std::map<std::string, std::string> env = invocation.env;
  // try_emplace leaves a HOME or PATH given by the test untouched.
  env.try_emplace("HOME", home);
  env.try_emplace("PATH", "/usr/bin:/bin");
  ChildSpec spec;
  spec.argv.push_back(korvaBinary());
  spec.argv.insert(spec.argv.end(), invocation.args.begin(), invocation.args.end());
  for (const auto& [name, value] : env) spec.env.push_back(name + "=" + value);
  spec.input = invocation.input;
  spec.dir = invocation.dir;
  return spec;
}

}  // namespace

std::string korvaBinary() { return KORVA_BINARY; }

std::string toolPath(const std::string& name) { return std::string(KORVA_TOOLS_DIR) + "/" + name; }

KorvaRun runKorva(const KorvaInvocation& invocation, std::chrono::seconds deadline) {
  KorvaProcess korva(invocation);
  KorvaRun run;
  if (auto status = korva->wait(deadline)) {
    run.exitStatus = *status;
  } else {
    ADD_FAILURE() << "korva did not exit within " << deadline.count() << "s";
    korva->signal(SIGKILL);
    // The second wait gives the killed child time to end before its output is read; its status is
    // dropped, so exitStatus stays -1.
    korva->wait(std::chrono::seconds(5));
  }
  run.out = korva->out();
  run.err = korva->err();
  return run;
}

KorvaRun runKorva(std::vector<std::string> args, std::map<std::string, std::string> env, std::string input) {
  return runKorva(KorvaInvocation{std::move(args), std::move(env), std::move(input), ""});
}

// home_ is declared before process_, so the directory exists before korva starts and is removed
// after the process object is gone.
KorvaProcess::KorvaProcess(const KorvaInvocation& invocation)
    : process_(korvaSpec(invocation, home_.path())) {}

}  // namespace korva::testing
