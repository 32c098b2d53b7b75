// Shared inside the frame: finding the command that arguments select, and the frame's own commands.
#pragma once

#include <string>
#include <vector>

#include "cli/command.h"
#include "cli/flag_parser.h"

namespace korva::cli {

// The flags `command` accepts: its own, then the persistent ones of itself and its ancestors.
FlagScope flagScopeOf(const Command& command);

struct WalkResult {
  Command* command;
  std::vector<std::string> rest;  // the arguments left for that command: flags and positional words
};

// Descends from `root` through each leading command word (flags may stand between them).
WalkResult walkCommands(Command& root, const std::vector<std::string>& arguments);

// Command words close to `typed`: within edit distance 2, or starting with it.
std::vector<std::string> suggestionsFor(const Command& parent, const std::string& typed);

// The generated `help [command]` command.
void addHelpCommand(Command& root);
// The generated `completion` command with its four shells, and the hidden `__complete` it relies on.
void addCompletionCommands(Command& root);

}  // namespace korva::cli
