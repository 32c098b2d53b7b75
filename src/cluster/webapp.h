// The web-application scaffold: a Go backend, a React frontend and a Kubernetes environment.
#pragma once

#include <string>

namespace korva::cli {
class Command;
}

namespace korva::cluster {

struct WebappNewOptions {
  std::string hostname;
  bool experimental = false;
  bool oidc = false;
};

void registerWebappCommands(cli::Command& root);

}  // namespace korva::cluster
