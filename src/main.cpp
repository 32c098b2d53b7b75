// The program entry: registers every command family in its fixed order, runs the tree, and turns an
// error into its last line on standard error and exit status 1.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "agent/commands.h"
#include "base/clock.h"
#include "base/environment.h"
#include "cli/command.h"
#include "cluster/artifact.h"
#include "cluster/codesearch.h"
#include "cluster/keycloak.h"
#include "cluster/logs.h"
#include "cluster/search.h"
#include "cluster/secret.h"
#include "cluster/webapp.h"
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

int main(int argc, char** argv) {
  using namespace korva;
  std::signal(SIGPIPE, SIG_IGN);  // a write to a gone peer is an error, not a signal
  std::ios::sync_with_stdio(false);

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

  SystemEnvironment environment;
  SystemClock clock;
  Io io{std::cin, std::cout, std::cerr, environment, clock};
  auto status = root.execute(std::vector<std::string>(argv + 1, argv + argc), io);
  std::cout.flush();
  if (!status) std::cerr << status.error().message() << "\n";
  // Everything written is flushed, then the process ends without taking the command tree and the other
  // objects apart one by one: the kernel frees them at once, and the teardown was a tenth of a short
  // command's time. It also spares threads a daemon leaves behind from objects destroyed under them.
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(status ? 0 : 1);
}
