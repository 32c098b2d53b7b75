#include "forgejo/comment.h"

#include <memory>

#include "cli/command.h"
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

}  // namespace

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
  cmd.action = cli::notImplemented(opts);
}

}  // namespace korva::forgejo
