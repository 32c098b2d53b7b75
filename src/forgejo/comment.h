// `comment`: posts a comment on a Forgejo issue or pull request.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/io.h"

namespace korva::cli {
class Command;
}

namespace korva::forgejo {

struct CommentOptions {
  std::string host;
  std::string repo;
  std::string body;
  bool stdinBody = false;
};

// `comment [repo] <issue>`: posts --body (or standard input with --stdin) and prints the comment's id.
Status runComment(const CommentOptions& opts, const std::vector<std::string>& args, Io& io);

void registerCommentCommands(cli::Command& root);

}  // namespace korva::forgejo
