/*
 * Runs the file helpers against a real temporary directory and checks what they leave on disk:
 * content, mode bits and the list of names. The content is planted and read back through the test
 * support helpers, so a fault in one fs call is not hidden by another. The listing after a
 * replacement is what reveals a temporary file left behind. Failures are checked by message and,
 * where callers need to tell them apart, by the error's marker type.
 */
#include "base/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/directory_sync_failure.h"
#include "support/temp_dir.h"

namespace korva {
namespace {

// Names come in readdir order, unsorted, so a comparison with more than one name would need
// sorting first. A directory that can't be opened gives an empty list, which fails the one-name
// comparisons below.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  return names;
}

// The mask drops the file type bits and keeps the permission, setuid, setgid and sticky bits. stat
// follows links, so for a link this is the mode of its target.
mode_t modeOf(const std::string& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 07777;
}

TEST(AtomicReplaceTest, CreatesNewFileWithTheMode) {
  testing::TempDir dir;
  const std::string path = dir.file("credentials.json");
  // With no file there yet, ExistingMode::keep has nothing to keep and the 0600 passed in applies.
  ASSERT_TRUE(fs::atomicReplace(path, "{}\n", 0600, fs::ExistingMode::keep));
  EXPECT_EQ(testing::readFile(path), "{}\n");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"credentials.json"});
}

TEST(AtomicReplaceTest, ReplacesContentAndKeepsOrSetsTheMode) {
  testing::TempDir dir;
  const std::string path = dir.file("state.json");
  testing::writeFile(path, "old content that is longer", 0640);

  // The file is already 0640, so keep makes the 0600 argument irrelevant.
  ASSERT_TRUE(fs::atomicReplace(path, "new", 0600, fs::ExistingMode::keep));
  EXPECT_EQ(testing::readFile(path), "new");
  EXPECT_EQ(modeOf(path), 0640u);

  // Without the fourth argument the given mode wins over the one on disk: 0640 becomes 0604.
  ASSERT_TRUE(fs::atomicReplace(path, "newer", 0604));
  EXPECT_EQ(testing::readFile(path), "newer");
  EXPECT_EQ(modeOf(path), 0604u);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"state.json"});
}

// A file kept behind a symbolic link (relative, absolute, or a chain) stays there and is replaced beside its
// target; the links stay links.
TEST(AtomicReplaceTest, ReplacesTheFileALinkLeadsTo) {
  testing::TempDir dir;
  ASSERT_EQ(::mkdir(dir.file("store").c_str(), 0700), 0);
  testing::writeFile(dir.file("store/real.json"), "old", 0600);
  ASSERT_EQ(::symlink("store/real.json", dir.file("relative").c_str()), 0);
  // "chain" leads by an absolute path to "relative", whose own target has to be resolved against
  // the directory holding the link, not the working directory.
  ASSERT_EQ(::symlink(dir.file("relative").c_str(), dir.file("chain").c_str()), 0);
  for (const char* link : {"relative", "chain"}) {
    SCOPED_TRACE(link);
    // The link's name is also the content, so the second pass can't succeed on what the first one
    // wrote.
    ASSERT_TRUE(fs::atomicReplace(dir.file(link), link, 0600));
    struct stat info {};
    // lstat looks at the link itself; stat would follow it and report a regular file even if the
    // link were intact.
    ASSERT_EQ(::lstat(dir.file(link).c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    EXPECT_EQ(testing::readFile(dir.file("store/real.json")), link);
  }
  EXPECT_EQ(entries(dir.file("store")), std::vector<std::string>{"real.json"});

  // Each link names the other, so following them has no end; the call has to give up with an error
  // that names the path it was asked for.
  ASSERT_EQ(::symlink("loop-b", dir.file("loop-a").c_str()), 0);
  ASSERT_EQ(::symlink("loop-a", dir.file("loop-b").c_str()), 0);
  auto looped = fs::atomicReplace(dir.file("loop-a"), "x", 0600);
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error().message(), "replacing " + dir.file("loop-a") + ": readlink " + dir.file("loop-a") +
                                          ": too many levels of symbolic links");
}

TEST(IsMountPointTest, RootIsAMountAndAPlainDirectoryIsNot) {
  testing::TempDir dir;
  EXPECT_EQ(fs::isMountPoint("/"), true);
  EXPECT_EQ(fs::isMountPoint("/proc"), true);
  EXPECT_EQ(fs::isMountPoint(dir.path()), false);
  // A path that doesn't exist, and below one that runs through a regular file, both count as not a
  // mount point.
  EXPECT_EQ(fs::isMountPoint(dir.file("missing")), false);
  testing::writeFile(dir.file("file"), "");
  EXPECT_EQ(fs::isMountPoint(dir.file("file/below")), false);
}

TEST(AtomicReplaceTest, WritesEmptyAndBinaryContent) {
  testing::TempDir dir;
  const std::string path = dir.file("data");
  // The explicit length carries the zero byte; built from the bare literal, the string would end
  // after "a".
  const std::string binary("a\0b\xff", 4);
  ASSERT_TRUE(fs::atomicReplace(path, binary, 0644));
  EXPECT_EQ(testing::readFile(path), binary);
  ASSERT_TRUE(fs::atomicReplace(path, "", 0644));
  EXPECT_EQ(testing::readFile(path), "");
}

TEST(AtomicReplaceTest, FailureLeavesNoTemporaryFile) {
  testing::TempDir dir;
  // A directory in the way makes the final rename fail after the temporary file was written.
  const std::string path = dir.file("taken");
  // Creating "inside" makes "taken" a non-empty directory, which a rename can't replace with a
  // file.
  ASSERT_TRUE(fs::mkdirAll(path + "/inside", 0700));
  auto status = fs::atomicReplace(path, "x", 0600);
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().message().starts_with("replacing " + path + ": rename "))
      << status.error().message();
  // RenameFailed and NotSynced are mutually exclusive here: the first means the target was not
  // replaced, the second that it was.
  EXPECT_TRUE(status.error().is<fs::RenameFailed>());
  EXPECT_FALSE(status.error().is<fs::NotSynced>());
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"taken"});
}

TEST(AtomicReplaceTest, FailedDirectorySyncIsToldApartFromAFailedWrite) {
  testing::TempDir dir;
  const std::string path = dir.file("state.json");
  testing::writeFile(path, "old");
  // Makes directory syncs fail for as long as it lives, so it has to be a named local that
  // outlasts the call below.
  testing::DirectorySyncFailure failing;
  auto status = fs::atomicReplace(path, "new", 0644);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "replacing " + path + ": sync " + dir.path() + ": input/output error");
  EXPECT_TRUE(status.error().is<fs::NotSynced>());
  EXPECT_FALSE(status.error().is<fs::RenameFailed>());
  // The rename comes before the directory sync, so the new content is in place although the call
  // reports an error. A caller that takes NotSynced to mean "old file kept" would be wrong.
  EXPECT_EQ(testing::readFile(path), "new");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"state.json"});
}

TEST(AtomicReplaceTest, MissingDirectoryIsAnError) {
  testing::TempDir dir;
  auto status = fs::atomicReplace(dir.file("missing/file"), "x", 0600);
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().message().ends_with(": no such file or directory")) << status.error().message();
}

TEST(ReadFileTest, ReadsWholeFileAndMarksMissingOnes) {
  testing::TempDir dir;
  // A read that stopped after one smaller buffer would come back short of these 200000 bytes.
  const std::string big(200000, 'z');
  testing::writeFile(dir.file("big"), big);
  auto content = fs::readFile(dir.file("big"));
  ASSERT_TRUE(content);
  EXPECT_EQ(*content, big);

  auto missing = fs::readFile(dir.file("nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + dir.file("nope") + ": no such file or directory");
  EXPECT_TRUE(missing.error().is<fs::NotFound>());
  // Wrapping adds text to the message but keeps the marker, so callers can still ask for NotFound
  // after context was added.
  EXPECT_TRUE(wrapf(missing.error(), "loading").is<fs::NotFound>());

  // A directory exists but can't be read as a file; its error must not look like an absent file.
  auto directory = fs::readFile(dir.path());
  ASSERT_FALSE(directory);
  EXPECT_FALSE(directory.error().is<fs::NotFound>());
}

// Files in a directory others may write to (/tmp): only a regular file of this user that no one else may
// write (or, for secrets, open) is taken, and never through a symbolic link or a FIFO that would block.
TEST(OwnFileTest, RefusesFilesSomeoneElseCouldHavePlantedOrChanged) {
  testing::TempDir dir;
  const std::string own = dir.file("own");
  testing::writeFile(own, "mine", 0644);
  // The umask may narrow the mode given at creation, while chmod sets it exactly, and the messages
  // below quote it.
  ASSERT_EQ(chmod(own.c_str(), 0644), 0);
  auto read = fs::readOwnFile(own, fs::kWritableByOthers);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, "mine");
  // The same file passes one check and fails the other: 0644 gives others no write bit, but its
  // read bits are enough to refuse it as a secret.
  auto secret = fs::readOwnFile(own, fs::kOpenToOthers);
  ASSERT_FALSE(secret);
  EXPECT_EQ(secret.error().message(),
            own + " has mode 0644: refusing a file that group or others may read or write");

  testing::writeFile(dir.file("shared"), "planted", 0666);
  // 0620 sets the group's write bit without its read bit, so writing alone is the ground for
  // refusal.
  ASSERT_EQ(chmod(dir.file("shared").c_str(), 0620), 0);
  auto shared = fs::readOwnFile(dir.file("shared"), fs::kWritableByOthers);
  ASSERT_FALSE(shared);
  EXPECT_EQ(shared.error().message(),
            dir.file("shared") + " has mode 0620: refusing a file that group or others may write");

  // The target is a file accepted above, so the link itself is the reason for the refusal.
  ASSERT_EQ(symlink(own.c_str(), dir.file("link").c_str()), 0);
  auto link = fs::openOwnFile(dir.file("link"), O_WRONLY | O_APPEND | O_CREAT, 0600, fs::kWritableByOthers);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().message(), dir.file("link") + " is a symbolic link: refusing to follow it");

  // Nobody opens the FIFO for writing, so a plain blocking open for reading would hang the test
  // instead of failing it.
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  auto fifo = fs::readOwnFile(dir.file("fifo"), fs::kWritableByOthers);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message(), dir.file("fifo") + " is not a regular file: refusing it");

  auto missing = fs::readOwnFile(dir.file("missing"), fs::kWritableByOthers);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<fs::NotFound>());
  // A missing file is refused for reading, but O_CREAT makes it; the result is a raw descriptor
  // that the caller has to close.
  auto created = fs::openOwnFile(dir.file("new"), O_WRONLY | O_CREAT, 0600, fs::kWritableByOthers);
  ASSERT_TRUE(created) << created.error().message();
  ::close(*created);

  // The skip returns from the test, so checks that need no root have to stay above it. The chown
  // also has to come last, since it makes "own" unacceptable to the earlier reads.
  if (geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  ASSERT_EQ(chown(own.c_str(), 12345, 12345), 0);
  auto foreign = fs::readOwnFile(own, fs::kWritableByOthers);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message(), own + " belongs to uid 12345, not to this user (uid 0): refusing it");
}

TEST(WriteFileTest, CreatesOrTruncates) {
  testing::TempDir dir;
  const std::string path = dir.file("column.txt");
  ASSERT_TRUE(fs::writeFile(path, "a long first value", 0600));
  // Shorter than the first value on purpose: without truncation the file would read "shortg first
  // value".
  ASSERT_TRUE(fs::writeFile(path, "short", 0644));
  EXPECT_EQ(testing::readFile(path), "short");
  EXPECT_EQ(modeOf(path), 0600u);  // an existing file keeps its mode
  auto status = fs::writeFile(dir.file("missing/x"), "", 0644);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "open " + dir.file("missing/x") + ": no such file or directory");
}

TEST(MkdirAllTest, CreatesMissingLevelsOnly) {
  testing::TempDir dir;
  ASSERT_TRUE(fs::mkdirAll(dir.file("a"), 0755));
  // The trailing slash adds no level of its own, and 0700 goes to both new levels, b and c, not
  // just the last.
  ASSERT_TRUE(fs::mkdirAll(dir.file("a/b/c/"), 0700));
  EXPECT_EQ(modeOf(dir.file("a")), 0755u);  // existing levels are left as they are
  EXPECT_EQ(modeOf(dir.file("a/b")), 0700u);
  EXPECT_EQ(modeOf(dir.file("a/b/c")), 0700u);
  EXPECT_TRUE(fs::mkdirAll(dir.file("a/b/c"), 0700));
}

TEST(MkdirAllTest, FileInTheWayIsAnError) {
  testing::TempDir dir;
  testing::writeFile(dir.file("f"), "");
  auto status = fs::mkdirAll(dir.file("f"), 0700);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "mkdir " + dir.file("f") + ": not a directory");
  // The error names f, the level that blocks the way, not the full path that was asked for.
  auto below = fs::mkdirAll(dir.file("f/g/h"), 0700);
  ASSERT_FALSE(below);
  EXPECT_EQ(below.error().message(), "mkdir " + dir.file("f") + ": not a directory");
}

}  // namespace
}  // namespace korva
