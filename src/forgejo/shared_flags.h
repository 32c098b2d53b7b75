// The flags every Forgejo command declares alike: the host and the two forms of the repository flag.
#pragma once

#include <string>

#include "cli/flags.h"

namespace korva::forgejo {

// --host: a bare host name (optionally with a port); the base URL is "https://" + host. A pasted
// "https://host/" gives its host; any other URL is refused.
cli::Flag& addHostFlag(cli::FlagSet& flags, std::string* target);
// --repo with an empty default: the command infers the repository from the git remote.
cli::Flag& addInferredRepoFlag(cli::FlagSet& flags, std::string* target);
// --repo with the fixed default repository of the CI commands.
cli::Flag& addFixedRepoFlag(cli::FlagSet& flags, std::string* target);

}  // namespace korva::forgejo
