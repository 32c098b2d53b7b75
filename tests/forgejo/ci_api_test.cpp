/*
 * Drives the run, task and pull request lookups against a fake Forgejo server. A test seeds the
 * fake, makes one or more calls through a new client, then checks both the result and the requests
 * the fake recorded, since the number of pages read is part of what is tested. Tasks come from one
 * listing for the whole repository, so finding those of a run means paging down from the newest
 * until a stop rule applies.
 */
#include "forgejo/ci_api.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/fake_forgejo_actions.h"
#include "support/test_ca.h"

namespace korva::forgejo {
namespace {

using testing::FakeForgejoActions;
using testing::FakeRun;
using testing::FakeTask;
using testing::RecordedRequest;

// The CA path goes into `env` in the constructor because client() builds its client from `env`;
// set later, it would come too late for clients already made.
class CiApi : public ::testing::Test {
 protected:
  CiApi() { env.set("SSL_CERT_FILE", testing::TestCa::get().caFile()); }
  ciLogsClient client() const { return ciLogsClient(env, forge.host(), "opsowner/korva", "tok"); }
  // Returns a snapshot by value: requests sent after the call do not show up in a vector saved
  // earlier.
  std::vector<RecordedRequest> requests() { return forge.server().requests(); }

  MapEnvironment env;
  FakeForgejoActions forge;
};

// Keeps the order of the runs, so comparisons check the sequence as well as the members.
std::vector<std::int64_t> indexes(const std::vector<workflowRun>& runs) {
  std::vector<std::int64_t> out;
  for (const auto& run : runs) out.push_back(run.IndexInRepo);
  return out;
}

std::vector<std::int64_t> ids(const std::vector<ciTask>& tasks) {
  std::vector<std::int64_t> out;
  for (const auto& task : tasks) out.push_back(task.ID);
  return out;
}

// In the query a slash becomes %2F and a space becomes +, so "feat/foo bar" cannot break the
// parameter apart.
TEST_F(CiApi, RunsForBranchEscapesTheRef) {
  forge.setRuns({{.id = 11, .index = 5, .ref = "refs/heads/feat/foo bar", .prettyRef = "feat/foo bar"},
                 {.id = 10, .index = 4, .ref = "refs/heads/main", .prettyRef = "main"}});
  auto runs = runsForBranch(client(), "feat/foo bar");
  ASSERT_TRUE(runs) << runs.error().message();
  EXPECT_EQ(indexes(*runs), std::vector<std::int64_t>{5});
  ASSERT_EQ(requests().size(), 1u);
  EXPECT_EQ(requests()[0].path, "/api/v1/repos/opsowner/korva/actions/runs");
  EXPECT_EQ(requests()[0].rawQuery, "ref=refs%2Fheads%2Ffeat%2Ffoo+bar&limit=20");
  EXPECT_EQ(requests()[0].headers.get("Authorization"), "token tok");
}

TEST_F(CiApi, RunsForPRAppendsUnseenRunsOfThePullRequestRef) {
  forge.setRuns({{.id = 30, .index = 9, .ref = "refs/pull/42/head", .prettyRef = "#42"},
                 {.id = 29, .index = 8, .ref = "refs/heads/feat", .prettyRef = "feat"},
                 {.id = 28, .index = 7, .ref = "refs/pull/43/head", .prettyRef = "#43"},
                 {.id = 27, .index = 6, .ref = "refs/pull/42/head", .prettyRef = "#42"},
                 {.id = 26, .index = 5, .ref = "refs/heads/feat", .prettyRef = "feat"}});
  // Branch runs come first (8, 5), then those of the second, unfiltered listing whose pretty ref
  // is "#42" (9, 6). The result is therefore not sorted by index, and run 7 of pull request 43 is
  // left out.
  auto runs = runsForPR(client(), 42, "feat");
  ASSERT_TRUE(runs) << runs.error().message();
  EXPECT_EQ(indexes(*runs), (std::vector<std::int64_t>{8, 5, 9, 6}));
  ASSERT_EQ(requests().size(), 2u);
  EXPECT_EQ(requests()[1].rawQuery, "limit=50");
}

TEST_F(CiApi, RunsForPRDoesNotRepeatARunAlreadyListed) {
  // A run whose ref filter and pretty ref both match (the branch is literally named like the ref).
  forge.setRuns({{.id = 40, .index = 3, .ref = "refs/heads/x", .prettyRef = "#42"}});
  auto runs = runsForPR(client(), 42, "x");
  ASSERT_TRUE(runs);
  EXPECT_EQ(indexes(*runs), std::vector<std::int64_t>{3});
}

// A run has two numbers: callers pass the index within the repository (862), which differs from
// the ID (50). An index without a run gives a plain "not found" error with no HTTP status in it.
TEST_F(CiApi, RunByIndex) {
  forge.setRuns(
      {{.id = 50, .index = 862, .ref = "refs/heads/main", .prettyRef = "main", .status = "running"}});
  auto run = runByIndex(client(), 862);
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(run->ID, 50);
  EXPECT_EQ(run->Status, "running");
  EXPECT_EQ(requests()[0].rawQuery, "run_number=862&limit=1");

  auto missing = runByIndex(client(), 863);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "run 863 not found");
}

TEST_F(CiApi, ApiErrorsCarryTheStatusAndBody) {
  forge.server().on("GET", "/api/v1/repos/opsowner/korva/actions/runs", {{500, "boom\n"}});
  auto run = runByIndex(client(), 1);
  ASSERT_FALSE(run);
  // The body is passed on as received, its trailing newline included.
  EXPECT_EQ(run.error().message(), "HTTP 500: boom\n");
}

// Tasks newest first: `count` tasks per run from run `from` down to run `to`.
std::vector<FakeTask> tasksOfRuns(std::int64_t from, std::int64_t to, int count, std::int64_t firstId) {
  std::vector<FakeTask> tasks;
  // IDs fall by one per task across all runs, so the first task of run r has ID firstId - (from -
  // r) * count.
  for (std::int64_t run = from; run >= to; --run)
    for (int i = 0; i < count; ++i) tasks.push_back({.id = firstId--, .name = "job", .runNumber = run});
  return tasks;
}

TEST_F(CiApi, TasksForRunPagesUntilAShortPage) {
  forge.setTasks(tasksOfRuns(1000, 961, 3, 5000));  // 120 tasks: pages of 50, 50, 20
  // The 38 newer runs take 114 tasks, so run 962 holds tasks 115 to 117 on page 3, with IDs from
  // 5000 - 114 = 4886 down. Page 3 has only 20 tasks, which ends the paging.
  auto tasks = tasksForRun(client(), 962);
  ASSERT_TRUE(tasks) << tasks.error().message();
  EXPECT_EQ(ids(*tasks), (std::vector<std::int64_t>{4886, 4885, 4884}));
  auto sent = requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].path, "/api/v1/repos/opsowner/korva/actions/tasks");
  EXPECT_EQ(sent[0].rawQuery, "limit=50&page=1");
  EXPECT_EQ(sent[2].rawQuery, "limit=50&page=3");
}

TEST_F(CiApi, TasksForRunStopsOnAnEmptyPage) {
  // 25 runs of 2 tasks fill page 1 exactly. A full page does not show that it is the last, so a
  // second request is needed to learn that nothing follows.
  forge.setTasks(tasksOfRuns(1000, 976, 2, 5000));  // exactly 50 tasks
  auto tasks = tasksForRun(client(), 1000);
  ASSERT_TRUE(tasks);
  EXPECT_EQ(tasks->size(), 2u);
  EXPECT_EQ(requests().size(), 2u);
}

TEST_F(CiApi, TasksForRunStopsOncePastTheLookBehind) {
  // One task per run: pages end at runs 951, 901 and 851; only the last is below 1000 − 100.
  forge.setTasks(tasksOfRuns(1000, 700, 1, 5000));
  // The only match is on page 1, yet reading goes on: having found tasks is no reason to stop, as
  // older pages may hold more of the same run.
  auto tasks = tasksForRun(client(), 1000);
  ASSERT_TRUE(tasks);
  EXPECT_EQ(ids(*tasks), std::vector<std::int64_t>{5000});
  EXPECT_EQ(requests().size(), 3u);
}

TEST_F(CiApi, TasksBeyondAPageFarBelowTheRunAreNotFound) {
  // Page 1 is full but ends at run 350, below 500 - 100 = 400, so paging stops there. The task of
  // run 500 on page 2 is never seen, and the result is an empty list, not an error.
  auto tasks = tasksOfRuns(350, 350, 50, 8000);
  tasks.push_back({.id = 7000, .name = "rerun", .runNumber = 500});
  forge.setTasks(tasks);
  auto found = tasksForRun(client(), 500);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->empty());
  EXPECT_EQ(requests().size(), 1u);
}

TEST_F(CiApi, TasksForRunReadsAtMostTenPages) {
  forge.setTasks(tasksOfRuns(1000, 990, 60, 9000));  // 660 tasks, all within the look-behind
  auto tasks = tasksForRun(client(), 990);
  // Reaching the page limit counts as success; a caller sees the same empty list as for a run
  // without tasks.
  ASSERT_TRUE(tasks);
  EXPECT_TRUE(tasks->empty());  // run 990 starts at task 601, on page 13
  EXPECT_EQ(requests().size(), 10u);
}

TEST_F(CiApi, TasksForRunDropsWhatItGatheredOnAnError) {
  std::string fullPage;
  // The first page needs all 50 entries: a shorter one would end the paging before the 502
  // prepared for the second request.
  for (int i = 0; i < 50; ++i)
    fullPage += fmt::format("{}{{\"id\":{},\"run_number\":1000}}", i ? "," : "", 100 + i);
  forge.server().on(
      "GET", "/api/v1/repos/opsowner/korva/actions/tasks",
      {testing::jsonResponse(200, "{\"workflow_runs\":[" + fullPage + "]}"), {502, "bad gateway"}});
  // All 50 tasks of page 1 belong to run 1000, but the caller gets just the error, so a partial
  // list cannot pass for a complete one.
  auto failed = tasksForRun(client(), 1000);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "HTTP 502: bad gateway");
}

TEST_F(CiApi, PrBranch) {
  forge.setPullRequestHead(42, "feat/x");
  auto branch = prBranch(client(), 42);
  ASSERT_TRUE(branch) << branch.error().message();
  EXPECT_EQ(*branch, "feat/x");
  EXPECT_EQ(requests()[0].path, "/api/v1/repos/opsowner/korva/pulls/42");
  // The fake knows no pull request 43; only the start of the message is compared, leaving the
  // wording of its JSON body free.
  auto missing = prBranch(client(), 43);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("HTTP 404: {")) << missing.error().message();
}

}  // namespace
}  // namespace korva::forgejo
