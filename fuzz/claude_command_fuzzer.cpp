// The "/claude" command in an issue comment.
#include "dispatcher/routing.h"
#include "fuzz_input.h"

// The parser is asked for a verdict on any bytes at all. When the command word is missing, intent
// must be empty and stop unset.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto command = korva::dispatcher::parseClaudeCommand(korva::fuzz::asText(data, size));
  korva::fuzz::require(command.found || (command.intent.empty() && !command.stop),
                       "a command was read from a comment without the command word");
  korva::fuzz::require(command.intent.find('\n') == std::string::npos, "the intent spans lines");
  return 0;
}
