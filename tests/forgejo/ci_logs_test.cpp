/*
 * Calls runCiLogs against a fake Forgejo server and compares the text it prints or the error it
 * returns. Tests adjust the shared options, then call run() or failure(). A run number selects the
 * task listing; otherwise a positive pull request number, a branch, or main by default decides
 * which runs are listed.
 */
#include "forgejo/ci_logs.h"

#include <gtest/gtest.h>

#include "support/fake_forgejo_actions.h"
#include "support/io_capture.h"
#include "support/test_ca.h"

namespace korva::forgejo {
namespace {

using testing::FakeForgejoActions;

const std::string kRunsPath = "/api/v1/repos/opsowner/korva/actions/runs";
// Output is compared character for character, so a changed column width must be carried over to
// this header and to the rows in the tests.
const std::string kRunsHeader =
    "INDEX  STATUS       DURATION  REF            EVENT      TITLE\n" + std::string(100, '-') + "\n";
const std::string kRunsFooter = "\nUse --run <INDEX> to list tasks, or --run <INDEX> --logs to print logs.\n";

// The seeded runs are told apart by how they are found: 9 through the pretty ref "#42", 8 through
// branch feat, the head of pull request 42, and 7 through main. Run 7 has no update time, so its
// duration prints as "-".
class CiLogs : public ::testing::Test {
 protected:
  CiLogs() {
    captured.env.set("SSL_CERT_FILE", testing::TestCa::get().caFile());
    captured.env.set("FORGEJO_TOKEN", "tok");
    opts.host = forge.host();
    opts.repo = "opsowner/korva";
    forge.setRuns({{.id = 30,
                    .index = 9,
                    .ref = "refs/pull/42/head",
                    .prettyRef = "#42",
                    .title = "PR run",
                    .event = "pull_request"},
                   {.id = 29, .index = 8, .ref = "refs/heads/feat", .prettyRef = "feat", .title = "Feat run"},
                   {.id = 28,
                    .index = 7,
                    .ref = "refs/heads/main",
                    .prettyRef = "main",
                    .title = "Main run",
                    .status = "running",
                    .updated = ""}});
    forge.setPullRequestHead(42, "feat");
  }
  // Returns all output captured so far, not just that of this call, so a second call in one test
  // would also return the first one's text.
  std::string run() {
    auto status = runCiLogs(opts, captured.io);
    EXPECT_TRUE(status) << status.error().message();
    return captured.out.str();
  }
  // On an unexpected success this returns "" instead of asking for an error that is not there; the
  // test then fails without crashing.
  std::string failure() {
    auto status = runCiLogs(opts, captured.io);
    EXPECT_FALSE(status);
    return status ? "" : status.error().message();
  }

  FakeForgejoActions forge;
  testing::CapturedIo captured;
  CiLogsOptions opts;
};

TEST_F(CiLogs, ListsTheRunsOfMainByDefault) {
  opts.task = 1326;  // without --logs a task changes nothing
  EXPECT_EQ(run(),
            kRunsHeader + "7      running      -         main           push       Main run\n" + kRunsFooter);
  EXPECT_EQ(forge.server().requests()[0].rawQuery, "ref=refs%2Fheads%2Fmain&limit=20");
}

TEST_F(CiLogs, ListsTheRunsOfAPullRequest) {
  opts.pr = 42;
  // Run 8 precedes the newer run 9 because branch runs are listed first. "pull_request" is wider
  // than its column and is not cut, so the title after it shifts right.
  EXPECT_EQ(run(), "PR #42 → branch: feat\n\n" + kRunsHeader +
                       "8      success      1m15s     feat           push       Feat run\n"
                       "9      success      1m15s     #42            pull_request PR run\n" +
                       kRunsFooter);
  EXPECT_EQ(forge.server().requestsTo("GET", "/api/v1/repos/opsowner/korva/pulls/42").size(), 1u);
}

TEST_F(CiLogs, AGivenBranchSavesThePullRequestLookup) {
  opts.pr = 42;
  opts.branch = "x";
  // No seeded run is on branch x, so only the run found by its pretty ref remains.
  EXPECT_EQ(run(), "PR #42 → branch: x\n\n" + kRunsHeader +
                       "9      success      1m15s     #42            pull_request PR run\n" + kRunsFooter);
  EXPECT_TRUE(forge.server().requestsTo("GET", "/api/v1/repos/opsowner/korva/pulls/42").empty());
}

TEST_F(CiLogs, NegativePullRequestCountsAsNone) {
  opts.pr = -1;
  opts.branch = "nothing-here";
  // Neither the "PR #" line nor the table header is printed when there is nothing to list.
  EXPECT_EQ(run(), "no runs found\n");
}

TEST_F(CiLogs, ListsTheTasksOfARun) {
  forge.setTasks({{.id = 1327, .name = "lint", .runNumber = 8, .status = "failure"},
                  {.id = 1326, .name = "build", .runNumber = 8},
                  {.id = 1325, .name = "build", .runNumber = 7}});
  opts.run = 8;
  opts.pr = 42;  // only looked up; the run wins
  // Task 1325 belongs to run 7 and is filtered out; the rest keep the order of the listing.
  EXPECT_EQ(run(),
            "Run 8: success [feat] Feat run\n\n"
            "TASK_ID  STATUS       NAME\n" +
                std::string(60, '-') +
                "\n"
                "1327     failure      lint\n"
                "1326     success      build\n"
                "\nUse --run 8 --logs to print all logs, or --task <TASK_ID> --logs for one task.\n");
  EXPECT_EQ(forge.server().requestsTo("GET", "/api/v1/repos/opsowner/korva/pulls/42").size(), 1u);
}

TEST_F(CiLogs, AFailedRunLookupOnlyDropsTheHeader) {
  forge.setTasks({{.id = 5, .name = "build", .runNumber = 99}});
  opts.run = 99;  // has tasks but no run record
  EXPECT_TRUE(run().starts_with("TASK_ID  STATUS       NAME\n"));
}

TEST_F(CiLogs, RunWithoutTasks) {
  opts.run = 862;
  opts.logs = true;
  // A run without tasks is a success with a message, even when logs were asked for.
  EXPECT_EQ(run(), "no tasks found for run 862\n");
}

TEST_F(CiLogs, ErrorsAreWrapped) {
  opts.pr = 41;
  EXPECT_TRUE(failure().starts_with("fetching PR: HTTP 404: {"));

  // Without this reset the failing pull request lookup would come first again and hide the errors
  // tested below.
  opts.pr = 0;
  forge.server().on("GET", kRunsPath, {{500, "oops"}});
  EXPECT_EQ(failure(), "fetching runs: HTTP 500: oops");

  // Run 3 is not seeded, but a failed run lookup is not fatal, so the error that surfaces is the
  // one from the tasks request.
  opts.run = 3;
  forge.server().on("GET", "/api/v1/repos/opsowner/korva/actions/tasks", {{500, "tasks down"}});
  EXPECT_EQ(failure(), "fetching tasks: HTTP 500: tasks down");
}

TEST_F(CiLogs, NoToken) {
  // A second capture is used because the fixture's environment already holds a token.
  testing::CapturedIo bare;
  auto status = runCiLogs(opts, bare.io);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "no token found; set FORGEJO_TOKEN or configure tea");
}

}  // namespace
}  // namespace korva::forgejo
