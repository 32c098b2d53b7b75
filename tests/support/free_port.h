// Loopback TCP ports chosen by the system: one that nothing listens on, for programs that must be told
// their port up front, or a listening socket for a fake peer of our own.
#pragma once

namespace korva::testing {

// Binds port 0 on 127.0.0.1, reads the port the system chose and closes the socket again.
int freePort();

// A socket listening on 127.0.0.1 at a port the system chose, stored in `port`; -1 (and a test failure)
// when none can be had.
int listenOnLoopback(int backlog, int& port);

}  // namespace korva::testing
