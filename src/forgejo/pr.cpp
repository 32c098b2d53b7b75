#include "forgejo/pr.h"

#include "cli/command.h"
#include "forgejo/shared_flags.h"

namespace korva::forgejo {

namespace {

using GroupOptions = std::shared_ptr<const PrOptions>;

constexpr const char* kCreateLong = R"(Create a pull request on Forgejo.

The token is discovered automatically from the slot's credentials file, the
environment and the tea configuration, so per-slot identities work without
extra flags.

Examples:
  korva pr create --title "Add login page" --body "Closes #12" --head feature/login
  korva pr create --title "Add login page" --head feature/login --stdin < pr-body.md)";

void registerCreate(cli::Command& pr, const GroupOptions& group) {
  auto& cmd = pr.addCommand("create", "Create a pull request");
  cmd.longDescription = kCreateLong;
  cmd.args = cli::ArgRule::any();
  auto opts = std::make_shared<PrCreateOptions>();
  opts->group = group;
  auto& flags = cmd.flags();
  flags.addString("title", &opts->title, "", "PR title (required)");
  flags.addString("body", &opts->body, "", "PR body text");
  flags.addString("body-file", &opts->bodyFile, "", "read PR body from file");
  flags.addBool("stdin", &opts->stdinBody, false, "read PR body from stdin");
  flags.addString("base", &opts->base, "main", "base branch");
  flags.addString("head", &opts->head, "", "head branch (default: current branch)");
  cmd.markRequired("title");
  cmd.action = cli::notImplemented(opts);
}

void registerList(cli::Command& pr, const GroupOptions& group) {
  auto& cmd = pr.addCommand("list", "List pull requests");
  cmd.aliases = {"ls"};
  cmd.args = cli::ArgRule::any();
  auto opts = std::make_shared<PrListOptions>();
  opts->group = group;
  cmd.flags().addString("state", &opts->state, "open", "filter by state: open, closed, all");
  cmd.flags().addBool("json", &opts->json, false, "emit results as a JSON array");
  cmd.action = cli::notImplemented(opts);
}

void registerView(cli::Command& pr, const GroupOptions& group) {
  auto& cmd = pr.addCommand("view <number>", "View a pull request");
  cmd.args = cli::ArgRule::exactly(1);
  auto opts = std::make_shared<PrViewOptions>();
  opts->group = group;
  cmd.flags().addBool("comments", &opts->comments, false, "also print comments");
  cmd.action = cli::notImplemented(opts);
}

void registerMerge(cli::Command& pr, const GroupOptions& group) {
  auto& cmd = pr.addCommand("merge <number>", "Merge a pull request");
  cmd.args = cli::ArgRule::exactly(1);
  auto opts = std::make_shared<PrMergeOptions>();
  opts->group = group;
  cmd.flags().addString("style", &opts->style, "squash", "merge style: merge, squash, rebase");
  cmd.action = cli::notImplemented(opts);
}

void registerClose(cli::Command& pr, const GroupOptions& group) {
  auto& cmd = pr.addCommand("close <number>", "Close a pull request without merging");
  cmd.args = cli::ArgRule::exactly(1);
  auto opts = std::make_shared<PrCloseOptions>();
  opts->group = group;
  cmd.action = cli::notImplemented(opts);
}

}  // namespace

void registerPrCommands(cli::Command& root) {
  auto& pr = root.addCommand("pr", "Manage Forgejo pull requests (per-slot identity aware)");
  auto group = std::make_shared<PrOptions>();
  addHostFlag(pr.persistentFlags(), &group->host);
  addInferredRepoFlag(pr.persistentFlags(), &group->repo);
  registerCreate(pr, group);
  registerList(pr, group);
  registerView(pr, group);
  registerMerge(pr, group);
  registerClose(pr, group);
}

}  // namespace korva::forgejo
