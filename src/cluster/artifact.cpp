#include "cluster/artifact.h"

#include <memory>
#include <string>
#include <vector>

#include "cli/command.h"

namespace korva::cluster {

namespace {

constexpr const char* kSaveLong = R"(Save an artifact as a row of the artifacts table through the quillfs FUSE
mount at /quillfs (or --quillfs-mount). The content is read from stdin.

The web-based artifact browser reads the same PostgreSQL database and will show it.

Examples:
  echo "Relay drops events while the dispatcher restarts" | korva artifact save --title "Relay gap" --type analysis
  cat plan.md | korva artifact save --title "Queue redesign" --type plan --tags dispatcher,queue)";

}  // namespace

void registerArtifactCommands(cli::Command& root) {
  auto& group = root.addCommand("artifact", "Manage agent artifacts stored in quillfs");

  auto& save = group.addCommand("save", "Save an artifact (reads content from stdin)");
  save.longDescription = kSaveLong;
  save.args = cli::ArgRule::any();
  auto opts = std::make_shared<ArtifactSaveOptions>();
  auto& flags = save.flags();
  flags.addString("title", &opts->title, opts->title, "Artifact title (required)");
  flags.addString("type", &opts->type, opts->type, "Artifact type: note, code, analysis, plan, data");
  flags.addString("tags", &opts->tags, opts->tags, "Comma-separated tags");
  flags.addString("slot", &opts->slot, opts->slot, "Slot name (default: $KORVA_SLOT or $SLOT_NAME)");
  flags.addString("session", &opts->session, opts->session, "Session ID (default: $CLAUDE_SESSION_ID)");
  flags.addString("quillfs-mount", &opts->quillfsMount, opts->quillfsMount, "Path to quillfs FUSE mount");
  save.markRequired("title");
  save.action = cli::notImplemented(opts);
}

}  // namespace korva::cluster
