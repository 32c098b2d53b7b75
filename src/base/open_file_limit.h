// The process's limit on open files, raised for daemons that hold many connections.
#pragma once

#include <sys/resource.h>

namespace korva {

// Raises the soft limit on open files to the hard limit, as Go programs do at start: each idle keep-alive
// connection is a descriptor, and the usual soft limit of 1024 would have a daemon refuse connections
// long before it is busy. Failure leaves the limit as it was: the daemon still works, with fewer
// connections.
void raiseOpenFileLimit();

// The limit the program started with, once raiseOpenFileLimit changed it; false while it is unchanged.
// Programs the daemon starts get it back (process::execute), as they would from a Go daemon: a program
// written for the usual limit may misbehave above it (select(2) beyond 1024 descriptors).
bool originalOpenFileLimit(rlimit& limit);

}  // namespace korva
