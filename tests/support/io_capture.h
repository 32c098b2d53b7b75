// An Io for calling a run function in-process: empty standard input, captured output, a map
// environment and a fake clock.
#pragma once

#include <sstream>

#include "base/clock.h"
#include "base/environment.h"
#include "base/io.h"

namespace korva::testing {

struct CapturedIo {
  std::istringstream in;
  std::ostringstream out;
  std::ostringstream err;
  MapEnvironment env;
  FakeClock clock;
  Io io{in, out, err, env, clock};
};

}  // namespace korva::testing
