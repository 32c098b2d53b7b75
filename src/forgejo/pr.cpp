/*
 * Builds the `pr` command group and carries out its commands through the Forgejo API. Registration
 * ties the host and repository flags to one shared options object, which each subcommand's options
 * point to, so values parsed on the group are seen when a handler runs. A handler settles host,
 * repository and token first, then sends its request, and reports success on io.out only after the
 * server has accepted it. Failures end a handler early and travel back as its Status.
 */
#include "forgejo/pr.h"

#include <fmt/format.h>

#include "base/fs.h"
#include "base/process.h"
#include "base/strings.h"
#include "cli/command.h"
#include "core/forgejo_client.h"
#include "forgejo/command_input.h"
#include "forgejo/issue_records.h"
#include "forgejo/issue_text.h"
#include "forgejo/shared_flags.h"

namespace korva::forgejo {

namespace {

using GroupOptions = std::shared_ptr<const PrOptions>;

// The target of view, merge and close: the number is checked before anything else, so a bad one is
// reported even outside a checkout.
struct NumberedTarget {
  std::int64_t number = 0;
  ForgejoTarget target;
};

// Both errors come back without added context, so callers can return them as they are. Callers
// pass args.at(0), which relies on the exactly-one-argument rule set at registration.
Result<NumberedTarget> resolveNumbered(const PrOptions& group, const std::string& numberArg, Io& io) {
  auto number = parsePositiveNumber(numberArg, "PR number");
  if (!number) return fail(number.error());
  auto target = resolveTarget(io.env, group.host, group.repo, &io.err);
  if (!target) return fail(target.error());
  return NumberedTarget{*number, std::move(*target)};
}

// The branch the checkout in the working directory is on; "" when detached.
Result<std::string> currentBranch() {
  // Both streams are captured, so git's text stays out of the command's own output.
  auto git = process::run({.argv = {"git", "branch", "--show-current"},
                           .out = process::StdoutTo::capture,
                           .err = process::StderrTo::capture});
  if (!git) return fail(git.error());
  // Git ends the name with a newline: "feature/login\n" becomes "feature/login". The result is an
  // owned string because git->out is gone after the return.
  return std::string(trimSpace(git->out));
}

// The first source given wins: standard input, the body file, the --body text. Nothing is trimmed.
Result<std::string> pullRequestBody(const PrCreateOptions& opts, std::istream& in) {
  // Reads to the end of input. A --body-file or --body given as well is ignored without an error.
  if (opts.stdinBody) return readAllInput(in);
  // An empty path counts as no file, so with no source at all the body is the flag's default, an
  // empty string.
  if (opts.bodyFile.empty()) return opts.body;
  auto content = fs::readFile(opts.bodyFile);
  if (!content) return fail(wrapf(content.error(), "reading {}", opts.bodyFile));
  return content;
}

constexpr const char* kCreateLong = R"(Create a pull request on Forgejo.

The token is discovered automatically from the slot's credentials file, the
environment and the tea configuration, so per-slot identities work without
extra flags.

Examples:
  korva pr create --title "Add login page" --body "Closes #12" --head feature/login
  korva pr create --title "Add login page" --head feature/login --stdin < pr-body.md)";

// The flags write through raw pointers into the options object, while the action holds a
// shared_ptr to it. That capture keeps the fields alive after this function returns; the other
// register functions depend on it too.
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
  // The default branch name lives here and not in PrCreateOptions, whose base starts empty. Code
  // that calls runPrCreate without the flags must fill it in.
  flags.addString("base", &opts->base, "main", "base branch");
  flags.addString("head", &opts->head, "", "head branch (default: current branch)");
  // The title is enforced only by this mark; runPrCreate sends whatever it finds in the field.
  cmd.markRequired("title");
  cmd.action = [opts](const std::vector<std::string>& args, Io& io) { return runPrCreate(*opts, args, io); };
}

// The defaults give open pull requests as a table. State becomes part of the request's query,
// whereas json affects only how the reply is printed.
void registerList(cli::Command& pr, const GroupOptions& group) {
  auto& cmd = pr.addCommand("list", "List pull requests");
  cmd.aliases = {"ls"};
  cmd.args = cli::ArgRule::any();
  auto opts = std::make_shared<PrListOptions>();
  opts->group = group;
  cmd.flags().addString("state", &opts->state, "open", "filter by state: open, closed, all");
  cmd.flags().addBool("json", &opts->json, false, "emit results as a JSON array");
  cmd.action = [opts](const std::vector<std::string>& args, Io& io) { return runPrList(*opts, args, io); };
}

void registerView(cli::Command& pr, const GroupOptions& group) {
  auto& cmd = pr.addCommand("view <number>", "View a pull request");
  // runPrView reads args.at(0), which throws on an empty vector, so this rule must stay in step
  // with the handler.
  cmd.args = cli::ArgRule::exactly(1);
  auto opts = std::make_shared<PrViewOptions>();
  opts->group = group;
  cmd.flags().addBool("comments", &opts->comments, false, "also print comments");
  cmd.action = [opts](const std::vector<std::string>& args, Io& io) { return runPrView(*opts, args, io); };
}

void registerMerge(cli::Command& pr, const GroupOptions& group) {
  auto& cmd = pr.addCommand("merge <number>", "Merge a pull request");
  cmd.args = cli::ArgRule::exactly(1);
  auto opts = std::make_shared<PrMergeOptions>();
  opts->group = group;
  // The text is passed on without being compared with the three listed styles, so a new
  // server-side style needs no change in the handler.
  cmd.flags().addString("style", &opts->style, "squash", "merge style: merge, squash, rebase");
  cmd.action = [opts](const std::vector<std::string>& args, Io& io) { return runPrMerge(*opts, args, io); };
}

// Close has no flags of its own; its options exist to carry the group's host and repository.
void registerClose(cli::Command& pr, const GroupOptions& group) {
  auto& cmd = pr.addCommand("close <number>", "Close a pull request without merging");
  cmd.args = cli::ArgRule::exactly(1);
  auto opts = std::make_shared<PrCloseOptions>();
  opts->group = group;
  cmd.action = [opts](const std::vector<std::string>& args, Io& io) { return runPrClose(*opts, args, io); };
}

}  // namespace

// Target, head branch and body are all settled before anything is posted, so a failure in any of
// them leaves the server untouched. Standard input is read only once the target and the branch are
// known.
Status runPrCreate(const PrCreateOptions& opts, const std::vector<std::string>&, Io& io) {
  auto target = resolveTarget(io.env, opts.group->host, opts.group->repo, &io.err);
  if (!target) return fail(target.error());
  std::string head = opts.head;
  // An explicit --head skips the branch lookup.
  if (head.empty()) {
    auto branch = currentBranch();
    if (!branch) return fail(wrap(branch.error(), "--head not set and could not determine current branch"));
    head = std::move(*branch);
  }
  auto body = pullRequestBody(opts, io.in);
  if (!body) return fail(body.error());

  // With --title "Add login page" --body "Closes #12" --head feature/login and no --base, the
  // request holds base "main", body "Closes #12", head "feature/login" and that title.
  auto request = json::Object()
                     .field("base", opts.base)
                     .field("body", *body)
                     .field("head", head)
                     .field("title", opts.title)
                     .build();
  auto reply = forgejoPost(io.env, target->baseUrl, fmt::format("repos/{}/pulls", target->repo),
                           target->token, json::encode(request));
  if (!reply) return fail(wrap(reply.error(), "create PR"));
  // The post has already succeeded here, so a "parsing response" error does not mean that no pull
  // request was created.
  auto pull = decodePullRequest(reply->body);
  if (!pull) return fail(wrap(pull.error(), "parsing response"));
  io.out << fmt::format("#{} {}\n{}\n", pull->Number, visibleLine(pull->Title), visibleLine(pull->HTMLURL));
  return {};
}

// Makes a single request and follows no further pages. For opsowner/korva with the default state
// the path is repos/opsowner/korva/pulls?state=open&limit=20.
Status runPrList(const PrListOptions& opts, const std::vector<std::string>&, Io& io) {
  auto target = resolveTarget(io.env, opts.group->host, opts.group->repo, &io.err);
  if (!target) return fail(target.error());
  auto body =
      forgejoGet(io.env, target->baseUrl,
                 fmt::format("repos/{}/pulls?state={}&limit=20", target->repo, opts.state), target->token);
  if (!body) return fail(body.error());
  auto pulls = decodePullRequests(*body);
  if (!pulls) return fail(wrap(pulls.error(), "parsing response"));
  // The JSON writer can fail, and its status becomes the command's; the table path ends in plain
  // success.
  if (opts.json) return writePullRequestsJson(io.out, *pulls);
  writePullRequestTable(io.out, *pulls);
  return {};
}

Status runPrView(const PrViewOptions& opts, const std::vector<std::string>& args, Io& io) {
  auto numbered = resolveNumbered(*opts.group, args.at(0), io);
  if (!numbered) return fail(numbered.error());
  // These names refer into `numbered`, which must therefore stay alive and unmoved until the last
  // request is done.
  const auto& [number, target] = *numbered;
  auto body =
      forgejoGet(io.env, target.baseUrl, fmt::format("repos/{}/pulls/{}", target.repo, number), target.token);
  if (!body) return fail(body.error());
  auto pull = decodePullRequest(*body);
  if (!pull) return fail(wrap(pull.error(), "parsing response"));

  // Printing starts only after the reply has been decoded, so a failed fetch leaves standard
  // output empty.
  writeHeading(io.out, pull->Number, pull->Title, pull->State);
  io.out << fmt::format("@{} · {} → {} · {}\n\n", visibleLine(pull->User.Login), visibleLine(pull->Head.Ref),
                        visibleLine(pull->Base.Ref), visibleLine(pull->HTMLURL));
  writeBody(io.out, pull->Body);
  if (!opts.comments) return {};

  // Comments come from the issues path because Forgejo numbers pull requests and issues in one
  // series and keeps their conversation there. The heading and body are already printed, so a
  // failure from here on follows partial output.
  auto commentsBody =
      forgejoGet(io.env, target.baseUrl,
                 fmt::format("repos/{}/issues/{}/comments?limit=50", target.repo, number), target.token);
  if (!commentsBody) return fail(wrap(commentsBody.error(), "fetching comments"));
  auto comments = decodeComments(*commentsBody);
  if (!comments) return fail(wrap(comments.error(), "parsing comments"));
  writeComments(io.out, *comments);
  return {};
}

// For number 12 and the default style, posts {"Do":"squash"} to the pull request's merge path. The
// reply's content is not decoded; the absence of an error is what counts as merged.
Status runPrMerge(const PrMergeOptions& opts, const std::vector<std::string>& args, Io& io) {
  auto numbered = resolveNumbered(*opts.group, args.at(0), io);
  if (!numbered) return fail(numbered.error());
  const auto& [number, target] = *numbered;
  auto request = json::encode(json::Object().field("Do", opts.style).build());
  auto reply =
      forgejoPost(io.env, target.baseUrl, fmt::format("repos/{}/pulls/{}/merge", target.repo, number),
                  target.token, request);
  if (!reply) return fail(wrapf(reply.error(), "merge PR #{}", number));
  io.out << fmt::format("PR #{} merged.\n", number);
  return {};
}

Status runPrClose(const PrCloseOptions& opts, const std::vector<std::string>& args, Io& io) {
  auto numbered = resolveNumbered(*opts.group, args.at(0), io);
  if (!numbered) return fail(numbered.error());
  const auto& [number, target] = *numbered;
  // The patch names only the state, so title, body and branches are not part of the request.
  auto request = json::encode(json::Object().field("state", std::string("closed")).build());
  auto reply = forgejoPatch(io.env, target.baseUrl, fmt::format("repos/{}/pulls/{}", target.repo, number),
                            target.token, request);
  if (!reply) return fail(wrapf(reply.error(), "close PR #{}", number));
  io.out << fmt::format("PR #{} closed.\n", number);
  return {};
}

// The group's flags are persistent, which lets the subcommands accept them too. The register
// functions receive the options as pointer-to-const, so after this point only the flag parser
// writes to them.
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
