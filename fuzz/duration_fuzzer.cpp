// Go duration text: whatever parses must come back unchanged through its own spelling.
#include "base/time.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = korva::parseDuration(korva::fuzz::asText(data, size));
  if (!parsed) return 0;
  std::string spelled = korva::formatDuration(*parsed);
  auto again = korva::parseDuration(spelled);
  korva::fuzz::require(again.has_value(), "a formatted duration does not parse");
  korva::fuzz::require(*again == *parsed, "a duration changed through formatting");
  return 0;
}
