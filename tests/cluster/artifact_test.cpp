/*
 * Runs runArtifactSave() on a temporary directory used as the mount, with captured streams and a
 * chosen environment, and reads back the files it leaves. A saved artifact is a directory
 * artifacts/<id> with one text file per column apart from the id, and the printed id leads the
 * tests to it. If the artifacts directory is absent, the save first writes the DDL and a commit
 * file under .create, then tries to make the row. Other tests call the id format, the environment
 * lookup and the mount check directly.
 */
#include "cluster/artifact.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "base/time.h"
#include "support/io_capture.h"
#include "support/temp_dir.h"

namespace korva::cluster {
namespace {

using testing::CapturedIo;
using testing::readFile;
using testing::TempDir;

// 2026-03-04T05:06:07.890Z
const Clock::TimePoint kNow = Clock::TimePoint(std::chrono::milliseconds(1772600767890));

// The order of the names asked for decides, not that of the map. A value of white space alone
// counts as unset, and the chosen one is trimmed: "  slot-2 \n" gives "slot-2". If no name
// qualifies, the result is empty.
TEST(FirstEnv, FirstVariableWithMoreThanWhiteSpace) {
  MapEnvironment env{{"BLANK", " \t\n"}, {"PADDED", "  slot-2 \n"}, {"OTHER", "x"}};
  EXPECT_EQ(firstEnv(env, {"UNSET", "BLANK", "PADDED", "OTHER"}), "slot-2");
  EXPECT_EQ(firstEnv(env, {"OTHER", "PADDED"}), "x");
  EXPECT_EQ(firstEnv(env, {"UNSET", "BLANK"}), "");
  EXPECT_EQ(firstEnv(env, {}), "");
}

// Small numbers are padded with zeros, so 255 becomes 0000ff; 0xffffff is the largest that fits
// six digits.
TEST(ArtifactId, MillisecondsThenSixHexDigits) {
  EXPECT_EQ(artifactId(kNow, 255), "1772600767890-0000ff");
  EXPECT_EQ(artifactId(kNow, 0), "1772600767890-000000");
  EXPECT_EQ(artifactId(kNow, 0xffffff), "1772600767890-ffffff");
}

class ArtifactSave : public ::testing::Test {
 protected:
  ArtifactSave() {
    // With this directory present the save treats the table as existing and skips the .create
    // step.
    std::filesystem::create_directory(mount.file("artifacts"));
    io.clock = FakeClock(kNow);
  }

  // Saves and returns the row directory.
  std::string save(ArtifactSaveOptions opts, const std::string& input) {
    opts.quillfsMount = mount.path();
    io.in.str(input);
    auto status = runArtifactSave(opts, io.io);
    EXPECT_TRUE(status) << status.error().message();
    std::smatch id;
    const std::string out = io.out.str();
    // The time part is fixed by the fake clock, while the six hex digits are left open. The
    // captured id is also the name of the row directory.
    if (!std::regex_match(out, id, std::regex("artifact (1772600767890-[0-9a-f]{6}) saved\n"))) {
      ADD_FAILURE() << out;
      return "";
    }
    // The pattern must match the whole output, so a second save in the same test needs an empty
    // buffer.
    io.out.str("");
    return mount.file("artifacts/" + id[1].str());
  }

  TempDir mount;
  CapturedIo io;
};

TEST_F(ArtifactSave, WritesEveryColumnOfTheRow) {
  io.env = MapEnvironment{{"CLAUDE_SESSION_ID", " sess-1 "}, {"KORVA_SLOT", "korva-slot-3"}};
  const std::string row =
      save({.title = "Relay gap", .type = "whatever", .tags = "a, b,,c"}, "line one\nline two \n\n\n");
  // Trailing newlines of the content are dropped, but the space before them stays. The session id
  // keeps its spaces, tags and type are stored as given, and created_at loses the 890 milliseconds
  // of kNow.
  const std::pair<std::string, std::string> columns[] = {
      {"slot", "korva-slot-3"}, {"session_id", " sess-1 "},         {"type", "whatever"},
      {"title", "Relay gap"},   {"content", "line one\nline two "}, {"created_at", "2026-03-04T05:06:07Z"},
      {"tags", "a, b,,c"},
  };
  for (const auto& [column, value] : columns)
    EXPECT_EQ(readFile(row + "/" + column + ".txt"), value) << column;
  // Counts the files to show that no extra one, such as an id column, is written.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(row), {}), 7);
  EXPECT_FALSE(std::filesystem::exists(mount.file(".create"))) << "an existing table is not created again";
}

TEST_F(ArtifactSave, ATerminalIsToldThatTheContentIsReadFromIt) {
  save({.title = "t"}, "x");
  EXPECT_EQ(io.err.str(), "");
  save({.title = "t", .inputIsTerminal = true}, "x");
  EXPECT_EQ(io.err.str(), "Reading the artifact's content from standard input (end it with Ctrl-D)...\n");
}

TEST_F(ArtifactSave, SlotAndSessionDefaults) {
  // The slot comes from the flag, then KORVA_SLOT, then SLOT_NAME, then "unknown"; the session
  // from its flag, then CLAUDE_SESSION_ID, then stays empty. A blank KORVA_SLOT is passed over. A
  // slot from the environment is trimmed (" k " gives "k"), whereas " flag " is kept as typed.
  const struct {
    MapEnvironment env;
    std::string slotFlag;
    std::string sessionFlag;
    std::string slot;
    std::string session;
  } cases[] = {
      {{{"KORVA_SLOT", "  "}, {"SLOT_NAME", "slot-2"}}, "", "", "slot-2", ""},
      {{}, "", "", "unknown", ""},
      {{{"KORVA_SLOT", "env-slot"}, {"CLAUDE_SESSION_ID", "env-session"}}, " flag ", "s", " flag ", "s"},
      {{{"KORVA_SLOT", " k "}, {"SLOT_NAME", "n"}, {"CLAUDE_SESSION_ID", "e"}}, "", "", "k", "e"},
  };
  for (const auto& c : cases) {
    io.env = c.env;
    const std::string row = save({.title = "t", .slot = c.slotFlag, .session = c.sessionFlag}, "");
    EXPECT_EQ(readFile(row + "/slot.txt"), c.slot);
    EXPECT_EQ(readFile(row + "/session_id.txt"), c.session);
    EXPECT_EQ(readFile(row + "/content.txt"), "");
    EXPECT_EQ(readFile(row + "/type.txt"), "note");
  }
}

// On a plain directory the commit creates no table, so the row cannot be made: the DDL and the commit
// file are written first, exactly once.
TEST(ArtifactStore, MissingTableIsCreatedThroughTheCreateDirectory) {
  TempDir mount;
  CapturedIo io;
  io.in.str("x");
  auto status = runArtifactSave({.title = "t", .quillfsMount = mount.path()}, io.io);
  ASSERT_FALSE(status);
  EXPECT_TRUE(std::regex_match(status.error().message(),
                               std::regex("creating artifact row: mkdir " + mount.path() +
                                          "/artifacts/[0-9]+-[0-9a-f]{6}: no such file or directory")))
      << status.error().message();
  EXPECT_EQ(readFile(mount.file(".create/artifacts/sql")), kArtifactsTableDdl);
  EXPECT_EQ(readFile(mount.file(".create/artifacts/.commit")), "");
  EXPECT_EQ(io.out.str(), "");
  // The comparison with the written file uses the constant itself and would accept any change to
  // it; this literal pins the schema.
  EXPECT_EQ(std::string(kArtifactsTableDdl),
            "CREATE TABLE IF NOT EXISTS artifacts (\n"
            "  id TEXT PRIMARY KEY,\n"
            "  slot TEXT NOT NULL DEFAULT '',\n"
            "  session_id TEXT NOT NULL DEFAULT '',\n"
            "  type TEXT NOT NULL DEFAULT 'note',\n"
            "  title TEXT NOT NULL DEFAULT '',\n"
            "  content TEXT NOT NULL DEFAULT '',\n"
            "  created_at TEXT NOT NULL DEFAULT '',\n"
            "  tags TEXT NOT NULL DEFAULT ''\n"
            ");");
}

// A plain directory, a missing path and a regular file all get the same message. /proc passes
// because it is a mount point on Linux. The final count shows that the check leaves no file behind
// in the directory.
TEST(ArtifactStore, OnlyAMountedFileSystemIsTakenForQuillfs) {
  TempDir dir;
  testing::writeFile(dir.file("file"), "");
  for (const std::string& mount : {dir.path(), dir.file("missing"), dir.file("file")})
    EXPECT_EQ(checkQuillfsMounted(mount).error().message(), "quillfs not mounted at " + mount);
  EXPECT_TRUE(checkQuillfsMounted("/proc"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

// Standard input whose file cannot be read, as the stream buffer of std::cin reports it.
class UnreadableInput : public std::streambuf {
 protected:
  int_type underflow() override {
    // The error code carried here supplies the "is a directory" text that the test expects after
    // the path.
    throw std::ios_base::failure("basic_filebuf::underflow", std::error_code(EISDIR, std::system_category()));
  }
};

TEST(ArtifactStore, UnreadableInputIsAnError) {
  TempDir mount;
  std::filesystem::create_directory(mount.file("artifacts"));
  UnreadableInput unreadable;
  std::istream in(&unreadable);
  CapturedIo io;
  // Borrows everything but the input from the captured Io, so only reading can fail.
  Io withInput{in, io.out, io.err, io.env, io.clock};
  auto status = runArtifactSave({.title = "t", .quillfsMount = mount.path()}, withInput);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "reading stdin: read /dev/stdin: is a directory");
  // The content is read before the row is made, so a failed read leaves no partial row.
  EXPECT_TRUE(std::filesystem::is_empty(mount.file("artifacts")));
}

TEST(ArtifactStore, MountThatIsNoDirectory) {
  TempDir dir;
  testing::writeFile(dir.file("mount"), "");
  CapturedIo io;
  auto status = runArtifactSave({.title = "t", .quillfsMount = dir.file("mount")}, io.io);
  ASSERT_FALSE(status);
  // The message names the mount, the first part of the path that cannot be a directory, rather
  // than .create below it.
  EXPECT_EQ(status.error().message(),
            "mkdir .create/artifacts: mkdir " + dir.file("mount") + ": not a directory");
}

}  // namespace
}  // namespace korva::cluster
