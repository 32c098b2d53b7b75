// `comment`: posts a comment on a Forgejo issue or pull request.
#pragma once

#include <string>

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

void registerCommentCommands(cli::Command& root);

}  // namespace korva::forgejo
