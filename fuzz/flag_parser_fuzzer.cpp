// A command line (arguments separated by NUL bytes) against flags of every kind.
#include <chrono>
#include <string>
#include <vector>

#include "cli/flag_parser.h"
#include "fuzz_input.h"

namespace {

// Empty pieces are kept, so "a", NUL, NUL, "b" gives three arguments with an empty one in the
// middle. Empty input gives one empty argument, not none.
std::vector<std::string> splitArguments(std::string_view text) {
  std::vector<std::string> arguments;
  while (true) {
    auto end = text.find('\0');
    arguments.emplace_back(text.substr(0, end));
    // This test has to come before the removal below: npos + 1 wraps to 0, which would remove
    // nothing and loop forever.
    if (end == std::string_view::npos) return arguments;
    text.remove_prefix(end + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korva::cli;
  bool verbose = false, all = false;
  std::string host;
  std::vector<std::string> labels;
  int count = 0;
  std::int64_t bytes = 0;
  std::chrono::nanoseconds timeout{};
  FlagSet flags, inherited;
  flags.addBool("verbose", &verbose, false, "").withShorthand('v');
  flags.addBool("all", &all, false, "").withShorthand('a');
  flags.addString("host", &host, "example.org", "").withShorthand('H');
  flags.addStringArray("label", &labels, "").withShorthand('l');
  flags.addInt("count", &count, 3, "").withShorthand('n');
  inherited.addInt64("size", &bytes, 0, "");
  inherited.addDuration("timeout", &timeout, std::chrono::seconds(5), "").withShorthand('t');
  // The scope takes both sets by address and the sets write through pointers to the locals above,
  // so these must stay alive until parsing is over.
  FlagScope scope({&flags, &inherited});

  auto arguments = splitArguments(korva::fuzz::asText(data, size));
  auto positional = parseFlags(scope, arguments);
  if (positional)
    korva::fuzz::require(positional->size() <= arguments.size(), "more positionals than arguments");
  return 0;
}
