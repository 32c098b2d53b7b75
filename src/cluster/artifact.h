// Agent artifacts stored as rows of the shared `artifacts` table through the quillfs mount.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/environment.h"
#include "base/error.h"
#include "base/io.h"

namespace korva::cli {
class Command;
}

namespace korva::cluster {

struct ArtifactSaveOptions {
  std::string title;
  std::string type = "note";
  std::string tags;
  std::string slot;
  std::string session;
  std::string quillfsMount = "/quillfs";
  // Standard input is a terminal: the user is told that the content is read from it.
  bool inputIsTerminal = false;
};

// The first of the variables whose value, trimmed of white space, is not empty (that trimmed value);
// "" when none is.
std::string firstEnv(const Environment& env, const std::vector<std::string>& names);

// "<milliseconds since the epoch>-<random, six lower-case hexadecimal digits>"; random is below 2^24.
std::string artifactId(Clock::TimePoint now, std::uint32_t random);

// The artifacts table's DDL.
extern const char* const kArtifactsTableDdl;

// Fails with "quillfs not mounted at <mount>" unless a file system is mounted there, so that nothing is
// ever created on the plain file system below.
Status checkQuillfsMounted(const std::string& mount);

// Creates the artifacts table through the mount's .create directory unless it exists.
Status ensureArtifactsTable(const std::string& mount);

// `artifact save`: standard input becomes the content of a new row of the artifacts table. The mount is
// taken as it is (the command checks it first with checkQuillfsMounted).
Status runArtifactSave(const ArtifactSaveOptions& opts, Io& io);

void registerArtifactCommands(cli::Command& root);

}  // namespace korva::cluster
