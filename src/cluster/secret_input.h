// Where `secret grant` reads the values it is given: one line per value, from a stream in tests or from
// standard input, where a terminal does not show what is typed.
#pragma once

#include <cstddef>
#include <istream>
#include <string>

#include "base/error.h"

namespace korva::cluster {

// The longest value a line may hold: a whole Kubernetes Secret holds at most 1 MiB.
inline constexpr std::size_t kMaxValueBytes = 1 << 20;

class ValueSource {
 public:
  virtual ~ValueSource() = default;
  // Everything up to and including the next "\n"; at the end of the input whatever came before it,
  // possibly nothing. Fails on a read error, and once a line holds more than kMaxValueBytes before its end.
  virtual Result<std::string> readLine() = 0;
};

// Lines from an input stream. A stream that goes bad fails with "read error".
class StreamValueSource : public ValueSource {
 public:
  explicit StreamValueSource(std::istream& in) : in_(in) {}
  Result<std::string> readLine() override;

 private:
  std::istream& in_;
};

// Lines from a file descriptor (`name` in error messages, such as "/dev/stdin"), read 64 KiB at a time. When the descriptor is a terminal, what is typed is not shown (only the line's end
// is): echo is off while a line is read and back on after each line, on errors, and when SIGINT,
// SIGTERM, SIGHUP or SIGQUIT ends the program meanwhile.
class FdValueSource : public ValueSource {
 public:
  FdValueSource(int fd, std::string name);
  Result<std::string> readLine() override;

 private:
  Result<std::size_t> fill();

  int fd_;
  std::string name_;
  std::string buffer_;  // read but not yet returned
  bool ended_ = false;
};

}  // namespace korva::cluster
