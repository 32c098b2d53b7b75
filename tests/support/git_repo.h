// Real git repositories for tests of commands that read the checkout they run in.
#pragma once

#include <string>
#include <vector>

namespace korva::testing {

// Runs git with the arguments in dir under a fixed author identity; a failure fails the test.
void runGit(const std::string& dir, const std::vector<std::string>& args);

// Turns dir into an empty repository on branch, with the remote "origin" set to originUrl unless empty.
void initGitRepo(const std::string& dir, const std::string& branch, const std::string& originUrl = "");

// Commits nothing (an empty commit) and detaches HEAD from the branch.
void detachHead(const std::string& dir);

}  // namespace korva::testing
