// stripANSI over any bytes a transcript line may hold.
#include "agent/thoughts.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = korva::fuzz::asText(data, size);
  std::string clean = korva::agent::stripANSI(text);
  korva::fuzz::require(clean.size() <= text.size(), "stripping made the text longer");
  korva::fuzz::require(clean.find('\r') == std::string::npos, "a carriage return is left");
  return 0;
}
