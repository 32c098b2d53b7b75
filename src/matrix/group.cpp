/*
 * Looks up the shared `matrix` node before adding it, so repeated calls yield one group.
 */
#include "matrix/group.h"

#include "cli/command.h"

namespace korva::matrix {

cli::Command& matrixGroup(cli::Command& root) {
  if (cli::Command* group = root.findChildByUse("matrix")) return *group;
  return root.addCommand("matrix", "Manage Matrix resources (users, tokens, etc.)");
}

}  // namespace korva::matrix
