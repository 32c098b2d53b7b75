// `ci logs`, `ci status` and `ci workflow` through the binary, against a Forgejo over HTTPS and a
// kubectl that serves task logs compressed by the real zstd.
#include <gtest/gtest.h>

#include "support/fake_forgejo_actions.h"
#include "support/fake_programs.h"
#include "support/run_korva.h"
#include "support/stalled_server.h"
#include "support/test_ca.h"

namespace korva::testing {
namespace {

const std::string kLogDir = "/data/gitea/actions_log/opsowner/korva";

class ForgejoCi : public ::testing::Test {
 protected:
  ForgejoCi() {
    forge.setRuns(
        {{.id = 50, .index = 862, .ref = "refs/heads/main", .prettyRef = "main", .title = "Fix it"}});
    forge.setTasks({{.id = 1327, .name = "lint", .runNumber = 862, .status = "failure"},
                    {.id = 1326, .name = "build", .runNumber = 862}});
  }

  KorvaRun korva(std::vector<std::string> args, std::map<std::string, std::string> extraEnv = {}) {
    args.push_back("--host");
    args.push_back(forge.host());
    std::map<std::string, std::string> env = {
        {"SSL_CERT_FILE", TestCa::get().caFile()}, {"FORGEJO_TOKEN", "tok"}, {"PATH", kubectl.path()}};
    for (auto& [name, value] : extraEnv) env[name] = value;
    return runKorva(std::move(args), std::move(env));
  }

  // The frame's error output for a command whose usage is not shown.
  static std::string errorOnly(const std::string& message) {
    return "Error: " + message + "\n" + message + "\n";
  }

  FakeForgejoActions forge;
  FakeKubectl kubectl;
};

TEST_F(ForgejoCi, LogsOfOneTask) {
  kubectl.addPodFile(kLogDir + "/2e/1326.log.zst", zstdCompress("step 1\nstep 2 ✓\n"));
  KorvaRun run = korva({"ci", "logs", "--task", "1326", "--logs", "--run", "862"});
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.out, "step 1\nstep 2 ✓\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(kubectl.calls(), std::vector<std::string>{"exec -n dev deployment/forgejo -c forgejo -- cat " +
                                                      kLogDir + "/2e/1326.log.zst"});
  EXPECT_TRUE(forge.server().requests().empty());
}

TEST_F(ForgejoCi, LogsFromAnotherPodAndPrefix) {
  kubectl.addPodFile("/logs//opsowner/korva/00/256.log.zst", zstdCompress("x"));
  KorvaRun run = korva({"ci", "logs", "--task", "256", "--logs", "--namespace", "ci", "--deployment", "git",
                        "--container", "app", "--log-prefix", "/logs/"});
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.out, "x");
  EXPECT_EQ(kubectl.calls(),
            std::vector<std::string>{
                "exec -n ci deployment/git -c app -- cat /logs//opsowner/korva/00/256.log.zst"});
}

TEST_F(ForgejoCi, LogsOfEveryTaskOfARunGoOnPastFailures) {
  kubectl.addPodFile(kLogDir + "/2e/1326.log.zst", zstdCompress("built\n"));
  KorvaRun run = korva({"ci", "logs", "--run", "862", "--logs"});
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.out,
            "=== Task 1327: lint [failure] ===\n"
            "=== Task 1326: build [success] ===\n"
            "built\n\n");
  const std::string missing = kLogDir + "/2f/1327.log.zst";
  EXPECT_EQ(run.err, "cat: " + missing +
                         ": No such file or directory\n"
                         "command terminated with exit code 1\n"
                         "  error fetching logs: kubectl exec cat " +
                         missing + ": exit status 1\n");
}

TEST_F(ForgejoCi, LogFailuresOfOneTask) {
  const std::string path = kLogDir + "/2e/1326.log.zst";
  KorvaRun missing = korva({"ci", "logs", "--task", "1326", "--logs"});
  EXPECT_EQ(missing.exitStatus, 1);
  EXPECT_TRUE(missing.err.ends_with("\nkubectl exec cat " + path + ": exit status 1\n")) << missing.err;

  kubectl.addPodFile(path, "not zstd at all");
  KorvaRun corrupt = korva({"ci", "logs", "--task", "1326", "--logs"});
  EXPECT_EQ(corrupt.exitStatus, 1);
  EXPECT_TRUE(corrupt.err.ends_with("\nzstd decompress: exit status 1\n")) << corrupt.err;

  TempDir emptyBin;  // a real kubectl may live in /usr/bin
  KorvaRun noKubectl = korva({"ci", "logs", "--task", "1326", "--logs"}, {{"PATH", emptyBin.path()}});
  EXPECT_EQ(noKubectl.exitStatus, 1);
  EXPECT_TRUE(noKubectl.err.ends_with("\nkubectl exec cat " + path +
                                      ": exec: \"kubectl\": executable file not found in $PATH\n"))
      << noKubectl.err;
}

TEST_F(ForgejoCi, ListsRunsAndTasks) {
  KorvaRun runs = korva({"ci", "logs"});
  EXPECT_EQ(runs.exitStatus, 0) << runs.err;
  EXPECT_EQ(runs.out, "INDEX  STATUS       DURATION  REF            EVENT      TITLE\n" +
                          std::string(100, '-') +
                          "\n862    success      1m15s     main           push       Fix it\n"
                          "\nUse --run <INDEX> to list tasks, or --run <INDEX> --logs to print logs.\n");

  KorvaRun tasks = korva({"ci", "logs", "--run", "862"});
  EXPECT_EQ(tasks.exitStatus, 0) << tasks.err;
  EXPECT_TRUE(tasks.out.starts_with("Run 862: success [main] Fix it\n\nTASK_ID  STATUS       NAME\n"))
      << tasks.out;
  EXPECT_TRUE(kubectl.calls().empty());
}

TEST_F(ForgejoCi, LogsWithoutAToken) {
  KorvaRun run = korva({"ci", "logs"}, {{"FORGEJO_TOKEN", ""}});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_TRUE(run.err.starts_with("Error: no token found; set FORGEJO_TOKEN or configure tea\nUsage:"))
      << run.err;
}

TEST_F(ForgejoCi, StatusOfAFinishedRun) {
  KorvaRun run = korva({"ci", "status", "862"});
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.out, "success\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(forge.server().requests().size(), 1u);

  forge.setStatusSequence(862, {"skipped"});
  KorvaRun skipped = korva({"ci", "status", "862abc"});
  EXPECT_EQ(skipped.exitStatus, 1);
  EXPECT_EQ(skipped.out, "skipped\n");
  EXPECT_EQ(skipped.err, errorOnly("run 862: skipped"));
}

TEST_F(ForgejoCi, StatusWaitsWithoutPause) {
  forge.setStatusSequence(862, {"waiting", "running", "running", "failure"});
  KorvaRun run = korva({"ci", "status", "862", "--interval", "0s"});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.out, "failure\n");
  EXPECT_EQ(run.err, errorOnly("run 862: failure"));
  EXPECT_EQ(forge.server().requests().size(), 4u);
}

TEST_F(ForgejoCi, StatusTimesOut) {
  forge.setStatusSequence(862, {"running"});
  KorvaRun run = korva({"ci", "status", "862", "--timeout", "0s", "--interval", "10m"});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, errorOnly("timed out after 0s waiting for run 862 (last status: running)"));
  EXPECT_EQ(forge.server().requests().size(), 1u);
}

TEST_F(ForgejoCi, StatusErrors) {
  KorvaRun badIndex = korva({"ci", "status", "abc"}, {{"FORGEJO_TOKEN", ""}});
  EXPECT_EQ(badIndex.exitStatus, 1);
  EXPECT_EQ(badIndex.err, errorOnly("invalid run index \"abc\": expected integer"));

  KorvaRun noIndex = korva({"ci", "status"});
  EXPECT_EQ(noIndex.exitStatus, 1);
  EXPECT_EQ(noIndex.err, errorOnly("accepts 1 arg(s), received 0"));

  KorvaRun missing = korva({"ci", "status", "9"});
  EXPECT_EQ(missing.exitStatus, 1);
  EXPECT_EQ(missing.err, errorOnly("fetching run 9: run 9 not found"));

  KorvaRun badInterval = korva({"ci", "status", "862", "--interval", "soon"});
  EXPECT_EQ(badInterval.exitStatus, 1);
  EXPECT_TRUE(badInterval.err.find("invalid argument \"soon\" for \"--interval\"") != std::string::npos)
      << badInterval.err;
  EXPECT_EQ(forge.server().requests().size(), 1u);  // only the lookup of run 9
}

TEST_F(ForgejoCi, WorkflowListAndRun) {
  forge.setWorkflows({"ci.yml", "deploy.yml"});
  KorvaRun list = korva({"ci", "workflow", "list"});
  EXPECT_EQ(list.exitStatus, 0) << list.err;
  EXPECT_EQ(list.out, "FILE" + std::string(37, ' ') + "PATH\n" + std::string(80, '-') +
                          "\n"
                          "ci.yml                                   .forgejo/workflows/ci.yml\n"
                          "deploy.yml                               .forgejo/workflows/deploy.yml\n");

  KorvaRun dispatched = korva({"ci", "workflow", "run", "ci.yml"});
  EXPECT_EQ(dispatched.exitStatus, 0) << dispatched.err;
  EXPECT_EQ(dispatched.out, "Dispatched ci.yml on ref \"main\"\n");
  auto sent =
      forge.server().requestsTo("POST", "/api/v1/repos/opsowner/korva/actions/workflows/ci.yml/dispatches");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, "{\"ref\":\"main\"}");

  KorvaRun refused = korva({"ci", "workflow", "run", "gone.yml", "--ref", "v1"});
  EXPECT_EQ(refused.exitStatus, 1);
  EXPECT_TRUE(refused.err.starts_with("Error: dispatching workflow: HTTP 404: {")) << refused.err;
}

// A Forgejo that never answers the dispatch ends the command at its time limit.
TEST(WorkflowDispatch, AServerThatNeverAnswersEndsAtTheTimeLimit) {
  StalledServer stalled;
  KorvaRun run = runKorva(KorvaInvocation{{"ci", "workflow", "run", "ci.yml", "--host", stalled.host()},
                                          {{"FORGEJO_TOKEN", "tok"}}},
                          std::chrono::seconds(40));
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_TRUE(run.err.starts_with("Error: dispatching workflow: Post \"https://" + stalled.host() +
                                  "/api/v1/repos/opsowner/korva/actions/workflows/ci.yml/dispatches\": "))
      << run.err;
}

TEST_F(ForgejoCi, EmptyWorkflowDirectory) {
  KorvaRun run = korva({"ci", "workflow", "list", "--repo", "opsowner/korva"});
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.out, "no workflows found\n");
}

}  // namespace
}  // namespace korva::testing
