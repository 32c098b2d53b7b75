// A private directory for one test, removed with everything in it when the test ends.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace korva::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + relative
  std::string file(std::string_view relative) const;

 private:
  std::string path_;
};

// Writes the bytes to path, creating missing parent directories; a failure fails the test.
void writeFile(const std::string& path, std::string_view content, mode_t mode = 0644);

// The whole file, or "" (and a test failure) when it cannot be read.
std::string readFile(const std::string& path);

}  // namespace korva::testing
