#include "cluster/webapp.h"

#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include "build_config.h"
#include "cli/command.h"

namespace korva::cluster {

namespace {

constexpr const char* kNewLong = R"(Scaffold a Go/React web application:
  - a Go backend serving the app with the monorepo's lib/go/serve library
  - a React/TypeScript frontend, bundled into the backend
  - a Kubernetes (Tanka) environment behind the Envoy Gateway

Output goes to tools/<name>/ and k8s/configs/environments/<name>/ by default.
With --experimental it goes to experimental/users/opsowner/<name>/ and the
experimental environment uses the SubnamespaceAnchor pattern.

Examples:
  korva webapp new my-app
  korva webapp new my-app --hostname my-app.example.org
  korva webapp new my-app --oidc
  korva webapp new my-app --experimental)";

}  // namespace

void registerWebappCommands(cli::Command& root) {
  auto& group = root.addCommand("webapp", "Web application scaffold and utilities");

  auto& create = group.addCommand("new <name>", "Scaffold a new Go/React web app with k8s environment");
  create.longDescription = kNewLong;
  create.args = cli::ArgRule::exactly(1);
  auto opts = std::make_shared<WebappNewOptions>();
  auto& flags = create.flags();
  flags.addString("hostname", &opts->hostname, opts->hostname,
                  fmt::format("hostname for the app (default: <name>.{})", buildConfig::baseDomain));
  flags.addBool("experimental", &opts->experimental, opts->experimental,
                "scaffold under experimental/users/opsowner/ with SubnamespaceAnchor k8s pattern");
  flags.addBool("oidc", &opts->oidc, opts->oidc,
                "add OIDC SecurityPolicy to the k8s environment (standard env only)");
  create.action = cli::notImplemented(opts);
}

}  // namespace korva::cluster
