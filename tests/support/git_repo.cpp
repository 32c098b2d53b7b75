/*
 * Builds repositories by running the real git program. initGitRepo and detachHead are short
 * sequences of runGit calls, and runGit records a failure with gtest without stopping, so the
 * later steps still run after a failed one.
 */
#include "support/git_repo.h"

#include <gtest/gtest.h>

#include "base/process.h"

namespace korva::testing {

void runGit(const std::string& dir, const std::vector<std::string>& args) {
  // A commit needs an identity, and the environment below shuts out the system and global
  // configuration that could supply one.
  std::vector<std::string> argv = {"git", "-c", "user.name=Korva Test", "-c",
                                   "user.email=test@korva.internal"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto outcome = process::execute({.argv = argv,
                                   .out = process::StdoutTo::capture,
                                   .err = process::StderrTo::capture,
                                   .env = {"GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null"},
                                   .dir = dir});
  if (!outcome)
    ADD_FAILURE() << "git " << args.at(0) << ": " << outcome.error().message();
  else if (outcome->exitCode != 0)
    ADD_FAILURE() << "git " << args.at(0) << ": exit status " << outcome->exitCode << ": " << outcome->err;
}

void initGitRepo(const std::string& dir, const std::string& branch, const std::string& originUrl) {
  runGit(dir, {"init", "--quiet", "--initial-branch", branch});
  if (!originUrl.empty()) runGit(dir, {"remote", "add", "origin", originUrl});
}

void detachHead(const std::string& dir) {
  // A new repository has no commit for HEAD to point at, so the detaching checkout needs this one
  // first.
  runGit(dir, {"commit", "--quiet", "--allow-empty", "--message", "start"});
  runGit(dir, {"checkout", "--quiet", "--detach"});
}

}  // namespace korva::testing
