// The scaffold templates carried inside the program: the files under the source tree's templates/
// folder, turned into a generated source at build time.
#pragma once

#include <span>
#include <string_view>

namespace korva::cluster {

struct EmbeddedFile {
  std::string_view path;     // "templates/backend/main.go.tmpl"
  std::string_view content;  // the file's bytes
};

// Every template, in ascending order of path.
std::span<const EmbeddedFile> embeddedTemplates();

}  // namespace korva::cluster
