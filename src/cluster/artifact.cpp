/*
 * Saves standard input as one database row by creating directories and files under a mounted file
 * system. The command's action first checks the mount, then the save settles slot and session,
 * reads all the content, makes sure the table exists, creates a directory named after a new id and
 * writes one file per column. That order matters: input is read before anything is created, and
 * the row directory must exist before its columns. Options reach the action through one shared
 * struct that the flags fill in.
 */
#include "cluster/artifact.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ios>
#include <memory>
#include <random>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/fs.h"
#include "base/strings.h"
#include "base/system_error.h"
#include "base/time.h"
#include "cli/command.h"

namespace korva::cluster {

namespace {

constexpr const char* kSaveLong = R"(Save an artifact as a row of the artifacts table through the quillfs FUSE
mount at /quillfs (or --quillfs-mount). The content is read from stdin.

The web-based artifact browser reads the same PostgreSQL database and will show it.

Examples:
  echo "Relay drops events while the dispatcher restarts" | korva artifact save --title "Relay gap" --type analysis
  cat plan.md | korva artifact save --title "Queue redesign" --type plan --tags dispatcher,queue)";

// A fresh pseudo-random number below 2^24.
std::uint32_t randomIdPart() {
  // The generator is seeded once per thread and then reused, so later calls continue its sequence.
  thread_local std::mt19937 generator{std::random_device{}()};
  return std::uniform_int_distribution<std::uint32_t>(0, 0xffffff)(generator);
}

// All of standard input, in one buffer read into in large blocks. When the input is a file, the stream
// buffer knows its size and the buffer has it from the start, so it never grows by copying. A failed read
// of the underlying file surfaces as the stream buffer's exception, which carries the system's error.
Result<std::string> readAll(std::istream& in) {
  constexpr std::size_t kBlock = 1 << 20;
  std::streambuf& source = *in.rdbuf();
  try {
    std::string text;
    if (const std::streamsize known = source.in_avail(); known > 0)
      text.reserve(static_cast<std::size_t>(known) + 1);  // the extra byte finds the end without growing
    // Each round extends the text over its spare capacity, or by one block if there is none, and
    // then cuts it back to what arrived. With 10 known bytes at least 11 are reserved, so the
    // first read comes up short and ends the loop.
    for (;;) {
      const std::size_t held = text.size();
      text.resize(text.capacity() > held ? text.capacity() : held + kBlock);
      // The stream buffer itself, not istream::read, which would swallow the buffer's exception.
      const std::streamsize want = static_cast<std::streamsize>(text.size() - held);
      const std::streamsize got = source.sgetn(text.data() + held, want);
      text.resize(held + static_cast<std::size_t>(got));
      // sgetn returns fewer characters than asked only when the input has ended, so a short count
      // is the end and needs no further read.
      if (got < want) break;
    }
    return text;
  } catch (const std::ios_base::failure& failure) {
    // Only these two categories hold system error numbers that pathError can describe; a code of
    // another category would be misread as one, so it gets the plain message.
    if (failure.code().category() == std::system_category() ||
        failure.code().category() == std::generic_category())
      return fail(pathError("read", "/dev/stdin", failure.code().value()));
    return failf("read error");
  }
}

}  // namespace

// Every column except the id has a default, so a row can exist with only its id before the other
// values are written.
const char* const kArtifactsTableDdl =
    "CREATE TABLE IF NOT EXISTS artifacts (\n"
    "  id TEXT PRIMARY KEY,\n"
    "  slot TEXT NOT NULL DEFAULT '',\n"
    "  session_id TEXT NOT NULL DEFAULT '',\n"
    "  type TEXT NOT NULL DEFAULT 'note',\n"
    "  title TEXT NOT NULL DEFAULT '',\n"
    "  content TEXT NOT NULL DEFAULT '',\n"
    "  created_at TEXT NOT NULL DEFAULT '',\n"
    "  tags TEXT NOT NULL DEFAULT ''\n"
    ");";

// The order of the names is their precedence: a variable holding only white space is passed over
// for the next one.
std::string firstEnv(const Environment& env, const std::vector<std::string>& names) {
  for (const auto& name : names) {
    const std::string value(trimSpace(env.get(name)));
    if (!value.empty()) return value;
  }
  return "";
}

std::string artifactId(Clock::TimePoint now, std::uint32_t random) {
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // The random part is padded with zeros to six digits, so 255 becomes "0000ff"; a value of 2^24
  // or more would give seven.
  return fmt::format("{}-{:06x}", millis, random);
}

// A failed check and a plain "no" start with the same message; only the failed check adds its
// cause.
Status checkQuillfsMounted(const std::string& mount) {
  auto mounted = fs::isMountPoint(mount);
  if (!mounted) return fail(wrapf(mounted.error(), "quillfs not mounted at {}", mount));
  if (!*mounted) return failf("quillfs not mounted at {}", mount);
  return {};
}

Status ensureArtifactsTable(const std::string& mount) {
  struct stat info;
  // An existing entry ends the call here, so repeated saves do not send the DDL again.
  if (::stat((mount + "/artifacts").c_str(), &info) == 0) return {};
  const std::string createDir = mount + "/.create/artifacts";
  if (auto ok = fs::mkdirAll(createDir, 0755); !ok) return fail(wrap(ok.error(), "mkdir .create/artifacts"));
  if (auto ok = fs::writeFile(createDir + "/sql", kArtifactsTableDdl, 0644); !ok)
    return fail(wrap(ok.error(), "writing DDL"));
  // The commit file is written last, once the sql file is complete, because it is what submits the
  // DDL.
  if (auto ok = fs::writeFile(createDir + "/.commit", "", 0644); !ok)
    return fail(wrap(ok.error(), "committing DDL"));
  return {};
}

Status runArtifactSave(const ArtifactSaveOptions& opts, Io& io) {
  std::string slot = opts.slot;
  // The slot comes from the option, then KORVA_SLOT, then SLOT_NAME, then "unknown". The session
  // has one fallback variable and no placeholder.
  if (slot.empty()) slot = firstEnv(io.env, {"KORVA_SLOT", "SLOT_NAME"});
  if (slot.empty()) slot = "unknown";
  const std::string session = opts.session.empty() ? io.env.get("CLAUDE_SESSION_ID") : opts.session;

  if (opts.inputIsTerminal) {
    // The notice goes to the error stream to keep it out of the regular output, and is flushed
    // because the read that follows may wait for the user.
    io.err << "Reading the artifact's content from standard input (end it with Ctrl-D)...\n";
    io.err.flush();
  }
  // A failed read returns before the mount is touched, so it leaves no row behind. Trailing
  // newlines are then dropped, so the one that echo adds is not stored.
  auto content = readAll(io.in);
  if (!content) return fail(wrap(content.error(), "reading stdin"));
  while (!content->empty() && content->back() == '\n') content->pop_back();

  const std::string id = artifactId(io.clock.now(), randomIdPart());
  const std::string createdAt = formatRFC3339(inUtc(io.clock.now()));

  if (auto ok = ensureArtifactsTable(opts.quillfsMount); !ok) return ok;

  const std::string row = opts.quillfsMount + "/artifacts/" + id;
  // Plain mkdir fails if the directory exists, so an id already in use ends the save instead of
  // overwriting that row.
  if (::mkdir(row.c_str(), 0755) != 0)
    return fail(wrap(pathError("mkdir", row, errno), "creating artifact row"));

  // The pairs refer to the strings without copying them, which matters for large content; each
  // string must outlive the loop below.
  const std::pair<const char*, const std::string&> columns[] = {
      {"slot.txt", slot},        {"session_id.txt", session}, {"type.txt", opts.type},
      {"title.txt", opts.title}, {"content.txt", *content},   {"created_at.txt", createdAt},
      {"tags.txt", opts.tags},
  };
  // The first failed column ends the save; the row directory and the columns written before it
  // remain.
  for (const auto& [file, value] : columns) {
    if (auto ok = fs::writeFile(row + "/" + file, value, 0644); !ok)
      return fail(wrapf(ok.error(), "writing column {}", file));
  }
  io.out << fmt::format("artifact {} saved\n", id);
  return {};
}

void registerArtifactCommands(cli::Command& root) {
  auto& group = root.addCommand("artifact", "Manage agent artifacts stored in quillfs");

  auto& save = group.addCommand("save", "Save an artifact (reads content from stdin)");
  save.longDescription = kSaveLong;
  // Positional words are accepted, but the action ignores them.
  save.args = cli::ArgRule::any();
  // The flags store through raw pointers into this struct, and the action's copy of the shared
  // pointer keeps it alive after this function returns. Each flag's default is the field's initial
  // value, so defaults are set in one place.
  auto opts = std::make_shared<ArtifactSaveOptions>();
  auto& flags = save.flags();
  flags.addString("title", &opts->title, opts->title, "Artifact title (required)");
  flags.addString("type", &opts->type, opts->type, "Artifact type: note, code, analysis, plan, data");
  flags.addString("tags", &opts->tags, opts->tags, "Comma-separated tags");
  flags.addString("slot", &opts->slot, opts->slot, "Slot name (default: $KORVA_SLOT or $SLOT_NAME)");
  flags.addString("session", &opts->session, opts->session, "Session ID (default: $CLAUDE_SESSION_ID)");
  flags.addString("quillfs-mount", &opts->quillfsMount, opts->quillfsMount, "Path to quillfs FUSE mount");
  save.markRequired("title");
  save.action = [opts](const std::vector<std::string>&, Io& io) {
    // Checking the mount first lets a missing one fail at once, before the user has typed or piped
    // any content.
    if (auto mounted = checkQuillfsMounted(opts->quillfsMount); !mounted) return mounted;
    // The terminal test is made here and passed as an option, so runArtifactSave depends only on
    // its arguments and Io.
    opts->inputIsTerminal = ::isatty(STDIN_FILENO) == 1;
    return runArtifactSave(*opts, io);
  };
}

}  // namespace korva::cluster
