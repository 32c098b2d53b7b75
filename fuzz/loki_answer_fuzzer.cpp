// A Loki query_range answer, read into lines and printed as `cluster logs` prints them.
#include <sstream>

#include "cluster/log_printer.h"
#include "cluster/loki.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto entries = korva::cluster::readLokiStreams(korva::fuzz::asText(data, size), 0);  // every line
  if (!entries) return 0;
  for (std::size_t i = 1; i < entries->size(); ++i)
    korva::fuzz::require((*entries)[i - 1].tsNano <= (*entries)[i].tsNano, "lines out of time order");
  static auto printer = korva::cluster::LinePrinter::make("^E");
  std::ostringstream out;
  printer->print(*entries, out);
  return 0;
}
