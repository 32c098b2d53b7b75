/*
 * Creates uniquely named temporary directories and reads and writes whole files for tests.
 * Problems are reported as non-fatal test failures, so the calling code carries on after them.
 */
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace korva::testing {

TempDir::TempDir() {
  std::string base = std::filesystem::temp_directory_path().string() + "/korva-test-XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable, NUL-terminated copy.
  std::vector<char> name(base.begin(), base.end());
  name.push_back('\0');
  if (!mkdtemp(name.data())) ADD_FAILURE() << "mkdtemp " << base << ": " << std::strerror(errno);
  path_ = name.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::file(std::string_view relative) const { return path_ + "/" + std::string(relative); }

void writeFile(const std::string& path, std::string_view content, mode_t mode) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Closing flushes the buffer, so the check after it also catches a write that fails late.
  out.close();
  if (!out) ADD_FAILURE() << "cannot write " << path;
  // Sets the mode explicitly because a new file's mode is narrowed by the umask and an existing
  // file keeps its old one.
  if (chmod(path.c_str(), mode) != 0) ADD_FAILURE() << "chmod " << path << ": " << std::strerror(errno);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return "";
  }
  std::ostringstream content;
  // For an empty file this sets failbit on content, but str() still returns "".
  content << in.rdbuf();
  return content.str();
}

}  // namespace korva::testing
