// The tea client's YAML configuration, searched for a login's token.
#include <sstream>

#include "base/environment.h"
#include "core/credentials.h"
#include "fuzz_input.h"
#include "scratch_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Made once per process and rewritten for each input. It is declared before env because env's
  // HOME is taken from its path.
  static const korva::fuzz::ScratchDirectory home;
  static const korva::MapEnvironment env{{"HOME", home.path()}};
  home.write(".config/tea/config.yml", korva::fuzz::asText(data, size));
  std::ostringstream warnings;
  std::string token = korva::tokenFromTeaConfig(env, "forgejo.korva.internal", &warnings);
  // A token and a warning together are the failure; either one alone, or neither, passes.
  korva::fuzz::require(token.empty() || warnings.str().empty(),
                       "a token was taken from a file that was skipped");
  return 0;
}
