// The process's limit on open files, raised for daemons that hold many connections.
#pragma once

namespace korva {

// Raises the soft limit on open files to the hard limit, as Go programs do at start: each idle keep-alive
// connection is a descriptor, and the usual soft limit of 1024 would have a daemon refuse connections
// long before it is busy. Programs the daemon starts inherit the raised limit. Failure leaves the limit
// as it was: the daemon still works, with fewer connections.
void raiseOpenFileLimit();

}  // namespace korva
