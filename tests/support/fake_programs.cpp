/*
 * Sets up a temporary directory with a generated kubectl script, a tree of pod files and a call
 * log. The script and the methods share only these files: addPodFile writes what the script
 * prints, and calls() reads back what it logged. Compression is separate and runs the installed
 * zstd.
 */
#include "support/fake_programs.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/process.h"

namespace korva::testing {

namespace {

// Arguments after "cat" name the pod file; anything else succeeds silently.
constexpr std::string_view kKubectlScript = R"(#!/bin/sh
echo "$*" >> '{log}'
for last in "$@"; do :; done
case " $* " in
  *" -- cat "*)
    if [ -f '{root}'"$last" ]; then
      exec cat '{root}'"$last"
    fi
    echo "cat: $last: No such file or directory" >&2
    echo "command terminated with exit code 1" >&2
    exit 1
    ;;
esac
exit 0
)";

}  // namespace

FakeKubectl::FakeKubectl()
    : binDir_(dir_.file("bin")), podRoot_(dir_.file("pod")), callLog_(dir_.file("kubectl-calls")) {
  // Creates the log empty, so calls() has a file to read before the first call.
  writeFile(callLog_, "");
  // The script is a format string, so a literal brace added to it must be doubled.
  writeFile(binDir_ + "/kubectl",
            fmt::format(fmt::runtime(kKubectlScript), fmt::arg("log", callLog_), fmt::arg("root", podRoot_)),
            0755);
}

std::string FakeKubectl::path() const { return binDir_ + ":/usr/bin:/bin"; }

void FakeKubectl::addPodFile(std::string_view podPath, std::string_view bytes) const {
  // The path must start with a slash, since it is joined to the root with no separator, just as
  // the script does.
  writeFile(podRoot_ + std::string(podPath), bytes);
}

std::vector<std::string> FakeKubectl::calls() const {
  std::vector<std::string> calls;
  std::istringstream lines(readFile(callLog_));
  // One log line is one entry, so an argument containing a line break would be split in two.
  for (std::string line; std::getline(lines, line);) calls.push_back(line);
  return calls;
}

std::string zstdCompress(std::string_view plain) {
  auto outcome = process::run({.argv = {"zstd", "-q", "-c", "-"},
                               .input = std::string(plain),
                               .out = process::StdoutTo::capture,
                               .err = process::StderrTo::capture});
  if (!outcome) {
    ADD_FAILURE() << "zstd: " << outcome.error().message();
    return "";
  }
  return std::move(outcome->out);
}

}  // namespace korva::testing
