/*
 * Posts one comment and prints the id of the new comment. runComment settles the repository, the
 * issue number, the text and the token in that order, and stops at the first failure, so nothing
 * is sent until all four are known. Standard input is read after the number has been checked, so a
 * mistyped number fails without waiting for input.
 */
#include "forgejo/comment.h"

#include <memory>

#include "cli/command.h"
#include "core/credentials.h"
#include "forgejo/command_input.h"
#include "forgejo/issue_api.h"
#include "forgejo/shared_flags.h"

namespace korva::forgejo {

namespace {

constexpr const char* kCommentLong = R"(Post a comment on a Forgejo issue or PR.
If repo is omitted it is inferred from the current git remote.
Body is provided via --body or --stdin (for multiline content).

Examples:
  korva comment 42 --body "Looks good to me"
  korva comment opsowner/korva 42 --body "Looks good to me"
  cat notes.md | korva comment 42 --stdin
  korva comment 42 --stdin <<'EOF'
  Multi-line comment
  with **markdown**
  EOF)";

// The comment's text: --body, or all of standard input with --stdin (never both).
Result<std::string> commentBody(const CommentOptions& opts, std::istream& in) {
  if (!opts.stdinBody) return opts.body;
  // The test is on the text, not on whether the flag was given, so an empty --body together with
  // --stdin is accepted and the input is read.
  if (!opts.body.empty()) return failf("--body and --stdin are mutually exclusive");
  return readAllInput(in);
}

}  // namespace

Status runComment(const CommentOptions& opts, const std::vector<std::string>& args, Io& io) {
  // With two arguments the first is the repository and overrides --repo; the last is the issue
  // number in both forms. The between(1, 2) rule guarantees that args.back() exists.
  auto repo = repoOrInferred(args.size() == 2 ? args[0] : opts.repo);
  if (!repo) return fail(repo.error());
  auto number = parsePositiveNumber(args.back(), "issue");
  if (!number) return fail(number.error());
  auto body = commentBody(opts, io.in);
  if (!body) return fail(body.error());
  // Covers both sources. The text is not trimmed, so input holding a single newline counts as a
  // body.
  if (body->empty()) return failf("comment body is empty; use --body or --stdin");
  auto token = resolveForgejoToken(io.env, opts.host, &io.err);
  if (!token) return fail(token.error());
  auto id = postComment(io.env, opts.host, *repo, *number, *body, *token);
  if (!id) return fail(id.error());
  io.out << *id << '\n';
  return {};
}

void registerCommentCommands(cli::Command& root) {
  auto& cmd = root.addCommand("comment [repo] <issue>", "Post a comment on a Forgejo issue or PR");
  cmd.longDescription = kCommentLong;
  cmd.args = cli::ArgRule::between(1, 2);
  auto opts = std::make_shared<CommentOptions>();
  auto& flags = cmd.flags();
  addHostFlag(flags, &opts->host);
  addInferredRepoFlag(flags, &opts->repo);
  flags.addString("body", &opts->body, "", "comment body text");
  flags.addBool("stdin", &opts->stdinBody, false, "read comment body from stdin");
  cmd.action = [opts](const std::vector<std::string>& args, Io& io) { return runComment(*opts, args, io); };
}

}  // namespace korva::forgejo
