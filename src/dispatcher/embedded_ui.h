// The dashboard's page carried inside the program: the files under the source tree's ui/ folder, turned
// into a generated source at build time.
#pragma once

#include <span>
#include <string_view>

namespace korva::dispatcher {

struct EmbeddedFile {
  std::string_view path;     // "ui/dashboard.html"
  std::string_view content;  // the file's bytes
};

// Every file, in ascending order of path.
std::span<const EmbeddedFile> embeddedUi();

}  // namespace korva::dispatcher
