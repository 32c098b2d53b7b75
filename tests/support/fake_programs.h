// Stand-ins for outside programs, written as shell scripts into a directory that a test puts first on
// korva's PATH.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.h"

namespace korva::testing {

// A `kubectl` whose `exec … -- cat <path>` prints the file stored under that path in a fake pod file
// tree, and fails like cat does (message on standard error, exit status 1) when there is none. Every
// call's arguments are recorded.
class FakeKubectl {
 public:
  FakeKubectl();

  // The directory holding the script: put it in front of PATH.
  const std::string& binDir() const { return binDir_; }
  // "<binDir>:/usr/bin:/bin"
  std::string path() const;

  // Stores bytes at an absolute path of the fake pod.
  void addPodFile(std::string_view podPath, std::string_view bytes) const;

  // The arguments of each call so far, joined by single blanks.
  std::vector<std::string> calls() const;

 private:
  TempDir dir_;
  std::string binDir_;
  std::string podRoot_;
  std::string callLog_;
};

// The bytes compressed by the real `zstd`; a failure fails the test.
std::string zstdCompress(std::string_view plain);

}  // namespace korva::testing
