/*
 * Builds the command line for a relay on loopback, starts it and holds the constructor until the
 * relay reports on standard error that it is listening, so a test can send requests as soon as the
 * object exists.
 */
#include "support/relay_daemon.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/free_port.h"

namespace korva::testing {

RelayDaemon::RelayDaemon(const std::string& dataDir, std::map<std::string, std::string> env,
                         std::vector<std::string> extraArgs, int port)
    : port_(port != 0 ? port : freePort()) {
  // Has to precede the argument list, which reads the path from ownData_ when dataDir is empty.
  if (dataDir.empty()) ownData_.emplace();
  KorvaInvocation invocation{
      .args = {"relay", "run", "--listen-address", "127.0.0.1", "--port", std::to_string(port_), "--data-dir",
               dataDir.empty() ? ownData_->path() : dataDir},
      .env = std::move(env)};
  // Catch-up needs a Forgejo; the tests that have one turn it on.
  if (std::find(extraArgs.begin(), extraArgs.end(), "--forgejo-url") == extraArgs.end())
    invocation.args.push_back("--reconcile-interval=0");
  invocation.args.insert(invocation.args.end(), extraArgs.begin(), extraArgs.end());
  process_.emplace(invocation);
  // A relay that does not come up fails the test with its standard error, but the constructor
  // still completes.
  EXPECT_TRUE((*process_)->waitForErr("relay: listening on")) << (*process_)->err();
}

}  // namespace korva::testing
