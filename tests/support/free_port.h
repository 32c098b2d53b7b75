// A loopback TCP port that nothing listens on, for programs that must be told their port up front.
#pragma once

namespace korva::testing {

// Binds port 0 on 127.0.0.1, reads the port the system chose and closes the socket again.
int freePort();

}  // namespace korva::testing
