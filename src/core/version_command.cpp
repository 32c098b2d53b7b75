/*
 * Prints a line with version and commit, then a line for each effective setting as read from the
 * environment of the given Io, and registers this as a subcommand that takes no arguments.
 */
#include "core/version_command.h"

#include <fmt/format.h>

#include <ostream>

#include "core/settings.h"

namespace korva {

Status runVersion(Io& io) {
  io.out << fmt::format("korva {} (commit {})\n", programVersion(), programCommit());
  // Names are padded to 28 columns so the values line up; a longer name is printed whole and
  // shifts its own row.
  for (const EffectiveSetting& setting : effectiveSettings(io.env))
    io.out << fmt::format("{:<28} {} ({})\n", setting.variable, setting.value, setting.source);
  return {};
}

void registerVersionCommand(cli::Command& root) {
  auto& cmd =
      root.addCommand("version", "Print the version, the commit and the deployment settings in force");
  cmd.longDescription =
      "Print korva's version and the commit it was built from, then each deployment setting with its value\n"
      "and where that came from: built in, or the environment variable of the same name, which replaces\n"
      "the built-in value at run time.";
  cmd.args = cli::ArgRule::none();
  cmd.action = [](const std::vector<std::string>&, Io& io) { return runVersion(io); };
}

}  // namespace korva
