/*
 * Finds an API key in an environment variable or, failing that, in a file under the home
 * directory.
 */
#include "cluster/service_client.h"

#include <filesystem>

#include "base/fs.h"
#include "base/strings.h"

namespace korva::cluster {

Result<std::string> tokenFromEnvironmentOrFile(const Environment& env, std::string_view variable,
                                               std::string_view homeRelativePath,
                                               std::string_view missingMessage) {
  if (std::string token = env.get(variable); !token.empty()) return token;
  if (std::string home = env.get("HOME"); !home.empty()) {
    // A file that cannot be read is not reported separately: like an empty file or an unset HOME,
    // it ends in the caller's message.
    auto bytes = fs::readFile((std::filesystem::path(home) / homeRelativePath).string());
    if (bytes) {
      std::string token(trimSpace(*bytes));
      if (!token.empty()) return token;
    }
  }
  return fail(Error(std::string(missingMessage)));
}

}  // namespace korva::cluster
