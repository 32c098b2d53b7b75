/*
 * Checks the plain text tables for runs, tasks and workflows by comparing whole outputs, spaces
 * included. Cells are padded to a minimum width and followed by a blank, and a cell wider than its
 * column pushes the rest of its row to the right. In the runs table refs and titles are first cut
 * by shortenBytes.
 */
#include "forgejo/ci_tables.h"

#include <gtest/gtest.h>

#include <sstream>

namespace korva::forgejo {
namespace {

const std::string kRunsHeader =
    "INDEX  STATUS       DURATION  REF            EVENT      TITLE\n" + std::string(100, '-') + "\n";

// The limit is measured in bytes, but the ellipsis counts as one although it takes three in UTF-8.
// A cut text can thus exceed the limit in bytes, never in characters.
TEST(CiTables, ShortenCountsBytes) {
  const struct {
    std::string text;
    size_t max;
    std::string want;
  } cases[] = {
      {"feature/abcdef", 14, "feature/abcdef"},   // 14 bytes: whole
      {"feature/abcdefg", 14, "feature/abcde…"},  // 15 bytes: 13 and the ellipsis
      {"", 14, ""},
      {"äääääää", 14, "äääääää"},   // 7 characters, 14 bytes: whole
      {"ääääääää", 14, "ääääää…"},  // 16 bytes: 13 would split a character, so 12
      {std::string(40, 'x'), 40, std::string(40, 'x')},
      {std::string(41, 'x'), 40, std::string(39, 'x') + "…"},
  };
  for (const auto& c : cases) EXPECT_EQ(shortenBytes(c.text, c.max), c.want) << c.text;
}

TEST(CiTables, RunsTableCutsRefsAndTitlesAndPadsByCharacters) {
  auto t = [](const char* text) { return parseRFC3339(text).value(); };
  std::vector<workflowRun> runs = {
      {.IndexInRepo = 862,
       .PrettyRef = "main",
       .Title = "Fix the build",
       .Status = "success",
       .Event = "push",
       .Created = t("2026-12-01T10:00:00Z"),
       .Updated = t("2026-12-01T10:01:15Z")},
      {.IndexInRepo = 1234567,
       .PrettyRef = "feature/abcdefg",
       .Title = std::string(41, 'x'),
       .Status = "running",
       .Event = "pull_request"},
      {.IndexInRepo = 3,
       .PrettyRef = "#42",
       .Title = std::string(40, 'y'),
       .Status = "failure",
       .Event = "push"},
  };
  std::ostringstream out;
  printRuns(out, runs);
  // The index column is 6 wide plus a blank, so the 7 digits of 1234567 shift their row by one.
  // "pull_request" likewise overruns the 10 wide event column.
  EXPECT_EQ(out.str(), kRunsHeader +
                           "862    success      1m15s     main           push       Fix the build\n"
                           "1234567 running      -         feature/abcde… pull_request " +
                           std::string(39, 'x') + "…\n" +
                           "3      failure      -         #42            push       " + std::string(40, 'y') +
                           "\n");
}

TEST(CiTables, TaskAndWorkflowTables) {
  std::ostringstream tasks;
  printTaskList(tasks, {{.ID = 1326, .Name = "build / test", .Status = "success"},
                        {.ID = 123456789, .Name = "lint", .Status = "failure"}});
  // Task ids are padded to 8; the 9 digit id shifts its row instead of being cut.
  EXPECT_EQ(tasks.str(), "TASK_ID  STATUS       NAME\n" + std::string(60, '-') +
                             "\n"
                             "1326     success      build / test\n"
                             "123456789 failure      lint\n");

  std::ostringstream workflows;
  printWorkflows(workflows, {{.Name = "ci.yml", .Path = ".forgejo/workflows/ci.yml"}});
  // The file column is 40 wide plus a blank: "FILE" gets 37 spaces, "ci.yml" gets 35.
  EXPECT_EQ(workflows.str(), "FILE" + std::string(37, ' ') + "PATH\n" + std::string(80, '-') + "\nci.yml" +
                                 std::string(35, ' ') + ".forgejo/workflows/ci.yml\n");
}

}  // namespace
}  // namespace korva::forgejo
