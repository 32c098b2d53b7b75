// The `agent` command group: the wakeup listener, relay registration and the slot commands.
#pragma once

namespace korva::cli {
class Command;
}

namespace korva::agent {

void registerAgentCommands(cli::Command& root);

}  // namespace korva::agent
