// Running a child program and waiting for it, with its standard input fed from memory and its output
// captured or passed through. Built on vfork and exec with nothing but system calls in between, so it is
// safe in threaded daemons. Every child gets only descriptors 0-2, default signal handling, the limit on
// open files the program started with, and an environment without korva's secrets unless it asks.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace korva::process {

// Where the child's standard output goes.
enum class StdoutTo {
  inherit,       // the program's own standard output
  capture,       // collected into Outcome::out
  discard,       // /dev/null
  parentStderr,  // the program's own standard error
};

// Where the child's standard error goes.
enum class StderrTo {
  inherit,           // the program's own standard error
  capture,           // collected into Outcome::err
  discard,           // /dev/null
  mergedIntoStdout,  // wherever the child's standard output goes, interleaved with it
};

// The environment variables that hold korva's own secrets. Children do not need them (kubectl, git, zstd
// have their own credentials), so they are left out of a child's environment unless it asks for them.
inline constexpr std::string_view kSecretVariables[] = {
    "FORGEJO_TOKEN",     "MATRIX_TOKEN",      "MATRIX_BOT_TOKEN",  "MATRIX_SYNC_TOKEN",
    "KORVA_EVENT_TOKEN", "KORVA_SLOT_TOKENS", "TYPESENSE_API_KEY", "SOURCEBOT_TOKEN",
};

struct Command {
  std::vector<std::string> argv;     // argv[0] without a "/" is looked up on the program's PATH
  std::optional<std::string> input;  // the child's standard input; without it the child reads /dev/null
  StdoutTo out = StdoutTo::inherit;
  StderrTo err = StderrTo::inherit;
  std::vector<std::string> env;  // "NAME=value" entries added to the program's environment (replacing NAME)
  std::string dir;               // working directory; empty keeps the program's
  // The child gets korva's secret variables too: only for a command the operator gave to act with them
  // (the on-dispatch command, which starts an agent session).
  bool passSecrets = false;
};

struct Outcome {
  int exitCode = 0;  // -1 when a signal ended the child
  int signal = 0;    // the signal that ended the child, or 0
  std::string out;   // captured standard output
  std::string err;   // captured standard error

  // An error like Go's exec.ExitError ("exit status 2", "signal: killed") unless the exit code was 0.
  Status check() const;
};

// Starts the command and waits for it to end. Fails only when it cannot be started, with Go's wording:
// `exec: "kubectl": executable file not found in $PATH`, "fork/exec ./tool: permission denied".
Result<Outcome> execute(const Command& command);

// As execute, and also fails when the child does not exit with status 0 (the error of Outcome::check).
Result<Outcome> run(const Command& command);

}  // namespace korva::process
