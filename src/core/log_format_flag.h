// The daemons' --log-format flag: "text" keeps the lines as they always were, "json" writes one JSON
// object per line (base/log.h). Given, it sets the format of every line the process logs from then on,
// before the daemon's threads start.
#pragma once

#include "cli/flags.h"

namespace korva {

void addLogFormatFlag(cli::FlagSet& flags);

}  // namespace korva
