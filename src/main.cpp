// The program entry: registers every command family in its fixed order, runs the tree, and turns an
// error into its last line on standard error and exit status 1.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "agent/commands.h"
#include "base/clock.h"
#include "base/environment.h"
#include "base/output.h"
#include "base/system_error.h"
#include "cli/command.h"
#include "cluster/artifact.h"
#include "cluster/codesearch.h"
#include "cluster/keycloak.h"
#include "cluster/logs.h"
#include "cluster/search.h"
#include "cluster/secret.h"
#include "cluster/webapp.h"
#include "core/settings.h"
#include "core/version_command.h"
#include "dispatcher/commands.h"
#include "forgejo/ci_logs.h"
#include "forgejo/ci_status.h"
#include "forgejo/ci_workflow.h"
#include "forgejo/comment.h"
#include "forgejo/issue.h"
#include "forgejo/mirror.h"
#include "forgejo/pr.h"
#include "forgejo/provision.h"
#include "matrix/provision.h"
#include "matrix/rooms.h"
#include "relay/commands.h"

namespace {

// A standard descriptor the program was started without is held by /dev/null opened the other way round,
// so that using it fails with EBADF as before, and a file or socket the program opens never takes its
// number and receives the output.
void holdClosedStandardDescriptors() {
  for (int fd : {0, 1, 2})
    if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
      int held = ::open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
      if (held >= 0 && held != fd) {
        ::dup2(held, fd);
        ::close(held);
      }
    }
}

// The exit status once the command has ended and everything was flushed. A write to standard output or
// error that failed fails the command with its cause, whatever the command itself did with the failed
// stream; a reader that went away (a broken pipe: `korva logs -f | head -1`) ends it quietly.
int exitStatus(bool succeeded, const korva::OutputWriter& out, korva::OutputWriter& err) {
  if (!succeeded) return 1;
  const int failure = out.failure() != 0 ? out.failure() : err.failure();
  if (failure == 0 || failure == EPIPE) return 0;
  const std::string message = "writing output: " + korva::errnoText(failure);
  std::cerr << "Error: " << message << "\n" << message << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace korva;
  std::signal(SIGPIPE, SIG_IGN);  // a write to a gone peer is an error, not a signal
  holdClosedStandardDescriptors();
  std::ios::sync_with_stdio(false);
  // Never destroyed: the process ends with _Exit.
  auto& out = *new OutputWriter(STDOUT_FILENO);
  auto& err = *new OutputWriter(STDERR_FILENO);
  std::cout.rdbuf(&out);
  std::cerr.rdbuf(&err);

  SystemEnvironment environment;
  // Before any command is registered: flag defaults show the settings in force.
  installDeploymentSettings(resolveDeploymentSettings(environment));

  cli::Command root("korva", "ZEFA korva monorepo toolkit");
  agent::registerAgentCommands(root);
  cluster::registerArtifactCommands(root);
  forgejo::registerCiLogsCommands(root);
  forgejo::registerCiStatusCommands(root);
  forgejo::registerCiWorkflowCommands(root);
  forgejo::registerCommentCommands(root);
  cluster::registerCodesearchCommands(root);
  cluster::registerSearchCommands(root);
  dispatcher::registerDispatcherCommands(root);
  forgejo::registerForgejoMirrorCommands(root);
  forgejo::registerForgejoProvisionCommands(root);
  forgejo::registerIssueCommands(root);
  cluster::registerKeycloakCommands(root);
  cluster::registerLogsCommands(root);
  matrix::registerMatrixCommands(root);
  matrix::registerMatrixProvisionCommands(root);
  forgejo::registerPrCommands(root);
  relay::registerRelayCommands(root);
  cluster::registerSecretCommands(root);
  cluster::registerWebappCommands(root);
  registerVersionCommand(root);

  SystemClock clock;
  Io io{std::cin, std::cout, std::cerr, environment, clock};
  std::vector<std::string> args(argv + 1, argv + argc);
  // As cobra's root --version: the version command under its flag's name.
  if (args == std::vector<std::string>{"--version"}) args = {"version"};
  auto status = root.execute(args, io);
  std::cout.flush();
  out.finish();
  if (!status) std::cerr << status.error().message() << "\n";
  const int exit = exitStatus(status.has_value(), out, err);
  // Everything written is flushed, then the process ends without taking the command tree and the other
  // objects apart one by one: the kernel frees them at once, and the teardown was a tenth of a short
  // command's time. It also spares threads a daemon leaves behind from objects destroyed under them.
  std::cerr.flush();
  err.finish();
  std::fflush(nullptr);
  std::_Exit(exit);
}
