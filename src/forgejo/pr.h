// The `pr` group: create, list, view, merge and close Forgejo pull requests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/io.h"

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

// `pr create`: opens a pull request from --head (default: the checkout's current branch) into --base and
// prints its number, title and web address. The body comes from standard input with --stdin, else from
// --body-file, else from --body.
Status runPrCreate(const PrCreateOptions& opts, const std::vector<std::string>& args, Io& io);
// `pr list`: a table or JSON array of the first 20 pull requests in --state; arguments are ignored.
Status runPrList(const PrListOptions& opts, const std::vector<std::string>& args, Io& io);
// `pr view <number>`: prints the pull request (and with --comments its first 50 comments).
Status runPrView(const PrViewOptions& opts, const std::vector<std::string>& args, Io& io);
// `pr merge <number>`: merges with --style, which Forgejo judges.
Status runPrMerge(const PrMergeOptions& opts, const std::vector<std::string>& args, Io& io);
// `pr close <number>`: closes without merging.
Status runPrClose(const PrCloseOptions& opts, const std::vector<std::string>& args, Io& io);

void registerPrCommands(cli::Command& root);

}  // namespace korva::forgejo
