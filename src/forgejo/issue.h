// The `issue` group: view, list and create Forgejo issues.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/io.h"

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

// `issue view [repo] <issue>`: prints the issue (and with --comments its first 50 comments).
Status runIssueView(const IssueViewOptions& opts, const std::vector<std::string>& args, Io& io);
// `issue list`: a table or JSON array of the first 50 issues in --state; arguments are ignored.
Status runIssueList(const IssueListOptions& opts, const std::vector<std::string>& args, Io& io);
// `issue create [owner/repo]`: opens an issue and prints its number, title and web address.
Status runIssueCreate(const IssueCreateOptions& opts, const std::vector<std::string>& args, Io& io);

void registerIssueCommands(cli::Command& root);

}  // namespace korva::forgejo
