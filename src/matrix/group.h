// The `matrix` group node, made by the room commands' step and joined by account provisioning.
#pragma once

namespace korva::cli {
class Command;
}

namespace korva::matrix {

// The root's `matrix` group: found when an earlier step made it, created and attached otherwise.
cli::Command& matrixGroup(cli::Command& root);

}  // namespace korva::matrix
