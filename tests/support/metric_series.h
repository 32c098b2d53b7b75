// Reading one series out of a /metrics answer in Prometheus' text format.
#pragma once

#include <string>

namespace korva::testing {

// The value of the series written exactly as `series` (name and labels in the registry's order), or 0
// when it is not there: a series not yet made is one not yet counted.
inline double seriesValue(const std::string& text, const std::string& series) {
  const std::string start = series + " ";
  for (std::size_t at = text.find(start); at != std::string::npos; at = text.find(start, at + 1))
    if (at == 0 || text[at - 1] == '\n') return std::stod(text.substr(at + start.size()));
  return 0;
}

}  // namespace korva::testing
