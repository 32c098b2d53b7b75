// owner/name from a git remote URL.
#include "core/forgejo_client.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto repo = korva::parseRemoteURL(korva::fuzz::asText(data, size));
  // Refusing the text is a valid result; only an accepted one has to contain a slash.
  if (repo) korva::fuzz::require(repo->find('/') != std::string::npos, "owner/name without a slash");
  return 0;
}
