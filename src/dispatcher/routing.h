// The parts of issue routing that stand on their own.
#pragma once

#include <string>
#include <string_view>

namespace korva::dispatcher {

struct ClaudeCommand {
  std::string intent;  // the first line after the command word, trimmed; empty for a stop
  bool stop = false;   // "stop" or "cancel" in any letter case
  bool found = false;  // the comment holds the command word at all
};

// Finds "/claude" (any letter case, no word boundary) and reads what follows it.
ClaudeCommand parseClaudeCommand(std::string_view comment);

}  // namespace korva::dispatcher
