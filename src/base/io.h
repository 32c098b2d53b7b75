// What a command's run function may touch: its streams, the environment and the clock.
#pragma once

#include <istream>
#include <ostream>

#include "base/clock.h"
#include "base/environment.h"

namespace korva {

struct Io {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
  const Environment& env;
  Clock& clock;
};

}  // namespace korva
