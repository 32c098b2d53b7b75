// The `issue` group: view, list and create Forgejo issues.
#pragma once

#include <string>

namespace korva::cli {
class Command;
}

namespace korva::forgejo {

struct IssueViewOptions {
  std::string host;
  std::string repo;
  bool comments = false;
};

struct IssueListOptions {
  std::string host;
  std::string repo;
  std::string state;
  bool json = false;
};

struct IssueCreateOptions {
  std::string host;
  std::string repo;
  std::string title;
  std::string body;
  bool stdinBody = false;
};

void registerIssueCommands(cli::Command& root);

}  // namespace korva::forgejo
