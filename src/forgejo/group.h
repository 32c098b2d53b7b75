// The group nodes that several Forgejo command families share.
#pragma once

namespace korva::cli {
class Command;
}

namespace korva::forgejo {

// The root's `forgejo` group: found when an earlier step made it, created and attached otherwise.
cli::Command& forgejoGroup(cli::Command& root);

// The root's `ci` group made by the logs step, or the root itself when there is none.
cli::Command& ciGroupOrRoot(cli::Command& root);

}  // namespace korva::forgejo
