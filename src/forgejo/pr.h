// The `pr` group: create, list, view, merge and close Forgejo pull requests.
#pragma once

#include <memory>
#include <string>

namespace korva::cli {
class Command;
}

namespace korva::forgejo {

// The flags the `pr` group passes down to every pull-request command.
struct PrOptions {
  std::string host;
  std::string repo;
};

struct PrCreateOptions {
  std::shared_ptr<const PrOptions> group;
  std::string title;
  std::string body;
  std::string bodyFile;
  bool stdinBody = false;
  std::string base;
  std::string head;
};

struct PrListOptions {
  std::shared_ptr<const PrOptions> group;
  std::string state;
  bool json = false;
};

struct PrViewOptions {
  std::shared_ptr<const PrOptions> group;
  bool comments = false;
};

struct PrMergeOptions {
  std::shared_ptr<const PrOptions> group;
  std::string style;
};

struct PrCloseOptions {
  std::shared_ptr<const PrOptions> group;
};

void registerPrCommands(cli::Command& root);

}  // namespace korva::forgejo
