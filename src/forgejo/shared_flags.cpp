/*
 * Declares the host and repository flags for Forgejo commands, each storing its value through a
 * pointer that must outlive parsing.
 */
#include "forgejo/shared_flags.h"

#include "core/settings.h"
#include "net/url.h"

namespace korva::forgejo {

// The default is fixed at registration, so deployment settings must be installed earlier.
cli::Flag& addHostFlag(cli::FlagSet& flags, std::string* target) {
  return flags.addString("host", target, deploymentSettings().forgejoHost, "Forgejo hostname")
      .withConversion(hostFromFlag);
}

cli::Flag& addInferredRepoFlag(cli::FlagSet& flags, std::string* target) {
  return flags.addString("repo", target, "", "repo in owner/name form (default: inferred from git remote)");
}

cli::Flag& addFixedRepoFlag(cli::FlagSet& flags, std::string* target) {
  return flags.addString("repo", target, "opsowner/korva", "repo in owner/name form");
}

}  // namespace korva::forgejo
