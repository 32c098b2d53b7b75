/*
 * Registers the `issue` commands and runs them. Each register function ties its flags to a shared
 * options struct, and the action hands that struct, the arguments and the streams to the matching
 * run function. The run functions share one path: resolve repository, host and token into a
 * target, make the API call, then write the result to io.out. The first failure ends the command
 * and is returned to the caller, and nothing reaches io.out before the main API call has
 * succeeded.
 */
#include "forgejo/issue.h"

#include <memory>

#include "base/strings.h"
#include "base/time.h"
#include "cli/command.h"
#include "forgejo/command_input.h"
#include "forgejo/issue_api.h"
#include "forgejo/issue_text.h"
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

// The flags write through raw pointers into *opts, and the action's copy of the shared_ptr keeps
// that struct alive after this function returns. With a plain local struct, both the flags and the
// action would be left dangling. The other two register functions rely on the same arrangement.
void registerView(cli::Command& issue) {
  auto& cmd = issue.addCommand("view [repo] <issue>", "View a Forgejo issue with its full body");
  cmd.longDescription = kViewLong;
  cmd.args = cli::ArgRule::between(1, 2);
  auto opts = std::make_shared<IssueViewOptions>();
  auto& flags = cmd.flags();
  addHostFlag(flags, &opts->host);
  addInferredRepoFlag(flags, &opts->repo);
  flags.addBool("comments", &opts->comments, false, "also print comments");
  cmd.action = [opts](const std::vector<std::string>& args, Io& io) { return runIssueView(*opts, args, io); };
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
  // The default of "open" comes from the flag, not from IssueListOptions, whose state starts
  // empty; code that fills the struct itself must set it.
  flags.addString("state", &opts->state, "open", "filter by state: open, closed, all");
  flags.addBool("json", &opts->json, false, "emit results as a JSON array");
  cmd.action = [opts](const std::vector<std::string>& args, Io& io) { return runIssueList(*opts, args, io); };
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
  // runIssueCreate passes the title on without looking at it, so the requirement is stated only
  // here.
  cmd.markRequired("title");
  cmd.action = [opts](const std::vector<std::string>& args, Io& io) {
    return runIssueCreate(*opts, args, io);
  };
}

}  // namespace

// Needs at least one argument, which the between(1, 2) rule gives: args.back() is the number in
// both forms. With `opsowner/korva 112` the repository is args[0]; with `112` alone it comes from
// --repo or from inference.
Status runIssueView(const IssueViewOptions& opts, const std::vector<std::string>& args, Io& io) {
  // The repository is settled before the number is checked, so outside a checkout the inference
  // failure is what a user sees first; resolveTarget then only has the token left to find.
  auto repo = repoOrInferred(args.size() == 2 ? args[0] : opts.repo);
  if (!repo) return fail(repo.error());
  auto number = parsePositiveNumber(args.back(), "issue");
  if (!number) return fail(number.error());
  auto target = resolveTarget(io.env, opts.host, *repo, &io.err);
  if (!target) return fail(target.error());

  auto issue = getIssue(io.env, target->baseUrl, target->repo, *number, target->token);
  if (!issue) return fail(issue.error());
  writeHeading(io.out, issue->Number, issue->Title, issue->State);
  // The layout string is a reference date that shows the pattern, here year, month and day without
  // the time.
  io.out << fmt::format("@{} · {} · {}\n\n", visibleLine(issue->User.Login),
                        formatTime(issue->CreatedAt, "2006-01-02"), visibleLine(issue->HTMLURL));
  writeBody(io.out, issue->Body);
  if (!opts.comments) return {};

  // The issue is already printed by now, so a failure here returns an error after partial output.
  // The added prefix tells it from a failure to fetch the issue itself.
  auto comments = getIssueComments(io.env, target->baseUrl, target->repo, *number, target->token);
  if (!comments) return fail(wrap(comments.error(), "fetching comments"));
  writeComments(io.out, *comments);
  return {};
}

Status runIssueList(const IssueListOptions& opts, const std::vector<std::string>&, Io& io) {
  auto target = resolveTarget(io.env, opts.host, opts.repo, &io.err);
  if (!target) return fail(target.error());
  auto issues = listIssues(io.env, target->baseUrl, target->repo, opts.state, target->token);
  if (!issues) return fail(issues.error());
  if (opts.json) return writeIssuesJson(io.out, *issues);
  writeIssueTable(io.out, *issues);
  return {};
}

Status runIssueCreate(const IssueCreateOptions& opts, const std::vector<std::string>& args, Io& io) {
  // A positional repository wins over --repo. The target is resolved first, so a missing token is
  // reported before standard input is read.
  auto target = resolveTarget(io.env, opts.host, args.empty() ? opts.repo : args[0], &io.err);
  if (!target) return fail(target.error());
  std::string body = opts.body;
  // --stdin replaces --body even when the input turns out empty; the two are not joined.
  if (opts.stdinBody) {
    auto input = readAllInput(io.in);
    if (!input) return fail(input.error());
    body = std::move(*input);
  }
  auto issue = createIssue(io.env, target->baseUrl, target->repo, opts.title, body, target->token);
  if (!issue) return fail(issue.error());
  io.out << fmt::format("#{} {}\n{}\n", issue->Number, visibleLine(issue->Title),
                        visibleLine(issue->HTMLURL));
  return {};
}

void registerIssueCommands(cli::Command& root) {
  auto& issue = root.addCommand("issue", "Manage Forgejo issues");
  registerView(issue);
  registerList(issue);
  registerCreate(issue);
}

}  // namespace korva::forgejo
