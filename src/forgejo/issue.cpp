#include "forgejo/issue.h"

#include <memory>

#include "cli/command.h"
#include "forgejo/shared_flags.h"

namespace korva::forgejo {

namespace {

constexpr const char* kViewLong = R"(Fetch and display a Forgejo issue including its body text.
If repo is omitted it is inferred from the current git remote.

Examples:
  korva issue view 112
  korva issue view opsowner/korva 112
  korva issue view 112 --comments)";

constexpr const char* kListLong = R"(List issues in a Forgejo repository.

Examples:
  korva issue list
  korva issue list --state closed
  korva issue list --state all
  korva issue list --json)";

constexpr const char* kCreateLong = R"(Create an issue on Forgejo.

The token is discovered automatically from the slot's credentials file, the
environment and the tea configuration, so per-slot identities work without
extra flags.

Examples:
  korva issue create --title "Fix the login page" --body "The button does nothing"
  korva issue create --title "Release notes" --stdin < notes.md
  korva issue create opsowner/korva --title "Fix the login page")";

void registerView(cli::Command& issue) {
  auto& cmd = issue.addCommand("view [repo] <issue>", "View a Forgejo issue with its full body");
  cmd.longDescription = kViewLong;
  cmd.args = cli::ArgRule::between(1, 2);
  auto opts = std::make_shared<IssueViewOptions>();
  auto& flags = cmd.flags();
  addHostFlag(flags, &opts->host);
  addInferredRepoFlag(flags, &opts->repo);
  flags.addBool("comments", &opts->comments, false, "also print comments");
  cmd.action = cli::notImplemented(opts);
}

void registerList(cli::Command& issue) {
  auto& cmd = issue.addCommand("list", "List issues");
  cmd.aliases = {"ls"};
  cmd.longDescription = kListLong;
  cmd.args = cli::ArgRule::any();
  auto opts = std::make_shared<IssueListOptions>();
  auto& flags = cmd.flags();
  addHostFlag(flags, &opts->host);
  addInferredRepoFlag(flags, &opts->repo);
  flags.addString("state", &opts->state, "open", "filter by state: open, closed, all");
  flags.addBool("json", &opts->json, false, "emit results as a JSON array");
  cmd.action = cli::notImplemented(opts);
}

void registerCreate(cli::Command& issue) {
  auto& cmd = issue.addCommand("create [owner/repo]", "Create a Forgejo issue");
  cmd.longDescription = kCreateLong;
  cmd.args = cli::ArgRule::between(0, 1);
  auto opts = std::make_shared<IssueCreateOptions>();
  auto& flags = cmd.flags();
  addHostFlag(flags, &opts->host);
  addInferredRepoFlag(flags, &opts->repo);
  flags.addString("title", &opts->title, "", "issue title (required)");
  flags.addString("body", &opts->body, "", "issue body text");
  flags.addBool("stdin", &opts->stdinBody, false, "read issue body from stdin");
  cmd.markRequired("title");
  cmd.action = cli::notImplemented(opts);
}

}  // namespace

void registerIssueCommands(cli::Command& root) {
  auto& issue = root.addCommand("issue", "Manage Forgejo issues");
  registerView(issue);
  registerList(issue);
  registerCreate(issue);
}

}  // namespace korva::forgejo
