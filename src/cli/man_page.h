// Manual pages made from the command tree itself: the same help text `--help` prints, laid out as roff,
// so the installed pages always describe the program they came with.
#pragma once

#include <string>

#include "cli/command.h"

namespace korva::cli {

// The roff page of `command` ("korva.1" for the root, "korva-<family>.1" for a family): its help text,
// then the help text of every visible command below it.
std::string manPage(const Command& command);

// The file name of that page: "korva.1", "korva-issue.1".
std::string manPageName(const Command& command);

// The hidden `__man <directory>` command, which writes the root's page and one page per command family.
void addManPageCommand(Command& root);

}  // namespace korva::cli
