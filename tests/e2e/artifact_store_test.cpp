// `artifact save` through the binary: against the quillfs stand-in mounted over a throw-away PostgreSQL,
// and its refusals.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <regex>

#include "base/json.h"
#include "base/process.h"
#include "support/child_process.h"
#include "support/postgres_server.h"
#include "support/run_korva.h"
#include "support/wait.h"

namespace korva::testing {
namespace {

// The frame's error output: the message, the usage, then the message once more.
void expectFailure(const KorvaRun& run, const std::string& message) {
  // Standard output must stay empty, so that a script reading the ID from it gets nothing from a
  // failed save.
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(run.err.starts_with("Error: " + message + "\nUsage:\n  korva artifact save [flags]\n"))
      << run.err;
  EXPECT_TRUE(run.err.ends_with("\n" + message + "\n")) << run.err;
}

class ArtifactStore : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/dev/fuse", R_OK | W_OK) != 0)
      GTEST_SKIP() << "/dev/fuse is missing or not usable here: the quillfs stand-in cannot be mounted";
    if (::access(toolPath("quillfs_standin").c_str(), X_OK) != 0)
      GTEST_SKIP() << "quillfs_standin was not built (libfuse3 or libpq was missing at configure time)";
    // Comes after the cheap checks, so no database is set up on a machine where the test is
    // skipped anyway. A missing PostgreSQL skips the test; one that is installed but does not run
    // fails it.
    postgres.emplace();
    if (!postgres->installed()) GTEST_SKIP() << postgres->problem();
    ASSERT_TRUE(postgres->running()) << postgres->problem();
    standin.emplace(ChildSpec{
        .argv = {toolPath("quillfs_standin"), "--database", postgres->conninfo(), "-f", mount.path()},
        .env = {"PATH=/usr/bin:/bin"}});
    struct stat info;
    // The directory is fresh and empty, so .create can only show up there once the mount is in
    // place.
    ASSERT_TRUE(waitUntil([&] { return ::stat((mount.path() + "/.create").c_str(), &info) == 0; }))
        << "the stand-in did not mount: " << standin->err();
    mounted = true;
  }

  void TearDown() override {
    if (mounted) {
      auto unmounted =
          process::execute({.argv = {"fusermount3", "-u", mount.path()}, .err = process::StderrTo::capture});
      // If the ordinary unmount fails, for instance because the mount is busy, a lazy one detaches
      // it, so that the scratch directory can still be removed.
      if (!unmounted || unmounted->exitCode != 0)
        process::execute({.argv = {"umount", "-l", mount.path()}, .err = process::StderrTo::discard});
      EXPECT_TRUE(standin->wait(std::chrono::seconds(10))) << "the stand-in did not end after unmounting";
    }
  }

  // The flags come after the mount, and input becomes the artifact's content.
  KorvaRun save(std::vector<std::string> flags, std::map<std::string, std::string> env, std::string input) {
    std::vector<std::string> args = {"artifact", "save", "--quillfs-mount", mount.path()};
    args.insert(args.end(), flags.begin(), flags.end());
    return runKorva(std::move(args), std::move(env), std::move(input));
  }

  // The ID printed by a successful save.
  static std::string savedId(const KorvaRun& run) {
    // The pattern has to match the whole output: 13 digits, a dash, 6 hexadecimal digits and the
    // fixed words around them. Anything else is recorded as a failure and gives an empty ID.
    std::smatch id;
    if (run.exitStatus != 0 ||
        !std::regex_match(run.out, id, std::regex("artifact ([0-9]{13}-[0-9a-f]{6}) saved\n"))) {
      ADD_FAILURE() << "exit " << run.exitStatus << ", out: " << run.out << ", err: " << run.err;
      return "";
    }
    return id[1].str();
  }

  int ddlRuns() const {
    const std::string log = standin->err();
    int runs = 0;
    for (auto at = log.find("ran DDL of .create/artifacts"); at != std::string::npos;
         at = log.find("ran DDL of .create/artifacts", at + 1))
      ++runs;
    return runs;
  }

  TempDir mount;
  std::optional<PostgresServer> postgres;
  std::optional<ChildProcess> standin;
  bool mounted = false;
};

TEST_F(ArtifactStore, TwoSavesBecomeTwoRowsOfOneTable) {
  EXPECT_EQ(postgres->query("SELECT to_regclass('artifacts') IS NULL"), "t\n");

  // The text has quotes, an SQL statement, a line break and a non-ASCII letter, which must all be
  // stored unchanged. Only the three newlines at its end are dropped.
  const KorvaRun first =
      save({"--title", "Relay gap", "--type", "analysis", "--tags", "relay,dispatcher"},
           {{"KORVA_SLOT", "korva-slot-3"}, {"CLAUDE_SESSION_ID", "sess-1"}},
           "Events are lost while it restarts.\nIt's \"quoted\"; DROP TABLE artifacts; -- ü\n\n\n");
  const std::string firstId = savedId(first);
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(ddlRuns(), 1);

  // KORVA_SLOT holds just a blank and counts as unset, so SLOT_NAME supplies the slot. No type is
  // given, which makes it a note, and the space before the final newline has to survive.
  const KorvaRun second = save({"--title", "Plan", "--session", ""},
                               {{"KORVA_SLOT", " "}, {"SLOT_NAME", "slot-2"}}, "keep the space \n");
  const std::string secondId = savedId(second);
  EXPECT_EQ(ddlRuns(), 1) << "the second save finds the table and skips creating it";
  ASSERT_NE(firstId, secondId);

  // Fetched as JSON, because the contents hold line breaks and commas that would blur the borders
  // between columns and rows in plain output.
  const std::string rows = postgres->query(
      "SELECT json_agg(json_build_array(id, slot, session_id, type, title, content, tags) ORDER BY id) "
      "FROM artifacts");
  auto parsed = json::parse(rows);
  ASSERT_TRUE(parsed) << rows;
  using Row = nlohmann::ordered_json;
  const Row firstRow =
      Row::array({firstId, "korva-slot-3", "sess-1", "analysis", "Relay gap",
                  "Events are lost while it restarts.\nIt's \"quoted\"; DROP TABLE artifacts; -- ü",
                  "relay,dispatcher"});
  const Row secondRow = Row::array({secondId, "slot-2", "", "note", "Plan", "keep the space ", ""});
  // The query sorts by ID, and the order of the two IDs is not taken for granted, so the expected
  // rows are arranged by the same comparison.
  const Row expected =
      firstId < secondId ? Row::array({firstRow, secondRow}) : Row::array({secondRow, firstRow});
  EXPECT_EQ(*parsed, expected);

  const std::string createdAt = postgres->query("SELECT created_at FROM artifacts ORDER BY id");
  // The time is stored as text in UTC with whole seconds. The {2} demands exactly two such lines,
  // one for each row.
  EXPECT_TRUE(std::regex_match(
      createdAt, std::regex("(20[0-9]{2}-[01][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:[0-6][0-9]Z\n){2}")))
      << createdAt;

  EXPECT_EQ(
      postgres->query("SELECT string_agg(column_name || ' ' || data_type || ' ' || is_nullable || ' ' || "
                      "coalesce(column_default, '-'), ', ' ORDER BY ordinal_position) FROM "
                      "information_schema.columns WHERE table_name = 'artifacts'"),
      "id text NO -, slot text NO ''::text, session_id text NO ''::text, type text NO 'note'::text, "
      "title text NO ''::text, content text NO ''::text, created_at text NO ''::text, "
      "tags text NO ''::text\n");
  // The primary key must be the id column alone; a further key column would add a line to the
  // answer.
  EXPECT_EQ(postgres->query("SELECT a.attname FROM pg_index i JOIN pg_attribute a ON a.attrelid = i.indrelid "
                            "AND a.attnum = ANY(i.indkey) WHERE i.indrelid = 'artifacts'::regclass AND "
                            "i.indisprimary"),
            "id\n");

  // The mount shows the same row.
  EXPECT_EQ(readFile(mount.path() + "/artifacts/" + secondId + "/content.txt"), "keep the space ");
}

// Without quillfs mounted nothing is created on the plain file system below the mount directory.
TEST(ArtifactSaveRefusals, MissingTitleAndNoQuillfsMounted) {
  TempDir dir;
  writeFile(dir.file("mount"), "");
  // The missing title is reported although nothing is mounted there either, so the flags are
  // checked before the mount.
  expectFailure(runKorva({"artifact", "save", "--quillfs-mount", dir.path()}),
                "required flag(s) \"title\" not set");
  // Three ways of not being a mount: a plain file, a path that does not exist, and an ordinary
  // directory.
  for (const std::string& mount : {dir.file("mount"), dir.file("quillfs"), dir.path()}) {
    SCOPED_TRACE(mount);
    expectFailure(runKorva({"artifact", "save", "--title", "t", "--quillfs-mount", mount}, {}, "text"),
                  "quillfs not mounted at " + mount);
  }
  // The refusals must leave the file as it was and create neither the missing directory nor a
  // .create entry in the existing one.
  EXPECT_EQ(readFile(dir.file("mount")), "");
  EXPECT_FALSE(std::filesystem::exists(dir.file("quillfs")));
  EXPECT_FALSE(std::filesystem::exists(dir.file(".create")));
}

}  // namespace
}  // namespace korva::testing
