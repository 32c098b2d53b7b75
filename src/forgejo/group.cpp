/*
 * Looks up shared command groups by name on the root; only `forgejo` is created when missing, `ci`
 * falls back to the root.
 */
#include "forgejo/group.h"

#include "cli/command.h"

namespace korva::forgejo {

cli::Command& forgejoGroup(cli::Command& root) {
  if (cli::Command* group = root.findChildByUse("forgejo")) return *group;
  return root.addCommand("forgejo", "Manage Forgejo resources (users, tokens, etc.)");
}

cli::Command& ciGroupOrRoot(cli::Command& root) {
  cli::Command* group = root.findChildByUse("ci");
  return group ? *group : root;
}

}  // namespace korva::forgejo
