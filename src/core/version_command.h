// `korva version` (also `korva --version`): the version, the commit, and each deployment setting in force
// with where its value came from.
#pragma once

#include "base/error.h"
#include "base/io.h"
#include "cli/command.h"

namespace korva {

Status runVersion(Io& io);
void registerVersionCommand(cli::Command& root);

}  // namespace korva
