/*
 * Checks listing workflow files and dispatching one of them against a fake forge. Listing reads
 * the contents of the workflow directory and prints a table; dispatching posts the ref as JSON to
 * the address built from the file name and then prints a confirmation. The tests look at both
 * ends, the captured output and the requests the fake recorded. Both accumulate within a test, so
 * a second call adds to what the first one left.
 */
#include "forgejo/ci_workflow.h"

#include <gtest/gtest.h>

#include "support/fake_forgejo_actions.h"
#include "support/io_capture.h"
#include "support/test_ca.h"

namespace korva::forgejo {
namespace {

using testing::FakeForgejoActions;

// Where the listing request goes; used to replace the fake's own answer with a refusal.
const std::string kWorkflowsPath = "/api/v1/repos/opsowner/korva/contents/.forgejo/workflows";

class CiWorkflow : public ::testing::Test {
 protected:
  CiWorkflow() {
    captured.env.set("SSL_CERT_FILE", testing::TestCa::get().caFile());
    captured.env.set("FORGEJO_TOKEN", "tok");
  }
  // Built on demand because the host comes from the running fake.
  WorkflowListOptions listOpts() const { return {forge.host(), "opsowner/korva"}; }
  WorkflowRunOptions runOpts(std::string ref = "main") const { return {forge.host(), "opsowner/korva", ref}; }

  FakeForgejoActions forge;
  testing::CapturedIo captured;
};

TEST_F(CiWorkflow, ListPrintsEveryEntryInOrder) {
  // Not alphabetical on purpose: the table must keep the order of the answer.
  forge.setWorkflows({"deploy.yml", "ci.yml"});
  ASSERT_TRUE(runWorkflowList(listOpts(), captured.io));
  EXPECT_EQ(captured.out.str(), "FILE" + std::string(37, ' ') + "PATH\n" + std::string(80, '-') +
                                    "\n"
                                    "deploy.yml                               .forgejo/workflows/deploy.yml\n"
                                    "ci.yml                                   .forgejo/workflows/ci.yml\n");
}

TEST_F(CiWorkflow, ListWithoutEntries) {
  // An empty directory is a success with a message of its own, without a table header.
  ASSERT_TRUE(runWorkflowList(listOpts(), captured.io));
  EXPECT_EQ(captured.out.str(), "no workflows found\n");
}

TEST_F(CiWorkflow, ListOfARepositoryWithoutTheDirectory) {
  // A missing directory is an error, not an empty list, and the body is quoted with its final
  // newline.
  forge.server().on("GET", kWorkflowsPath, {{404, "{\"message\":\"GetContentsOrList\"}\n"}});
  auto status = runWorkflowList(listOpts(), captured.io);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "listing workflows: HTTP 404: {\"message\":\"GetContentsOrList\"}\n");
}

TEST_F(CiWorkflow, RunDispatchesOnTheRef) {
  forge.setWorkflows({"ci.yml"});
  ASSERT_TRUE(runWorkflowRun(runOpts(), "ci.yml", captured.io));
  EXPECT_EQ(captured.out.str(), "Dispatched ci.yml on ref \"main\"\n");
  // Quotes in a ref are escaped twice over, once in the printed line and once in the JSON body.
  ASSERT_TRUE(runWorkflowRun(runOpts("feat/\"x\""), "ci.yml", captured.io));
  EXPECT_EQ(captured.out.str(),
            "Dispatched ci.yml on ref \"main\"\nDispatched ci.yml on ref \"feat/\\\"x\\\"\"\n");

  auto sent =
      forge.server().requestsTo("POST", "/api/v1/repos/opsowner/korva/actions/workflows/ci.yml/dispatches");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].body, "{\"ref\":\"main\"}");
  EXPECT_EQ(sent[1].body, "{\"ref\":\"feat/\\\"x\\\"\"}");
  EXPECT_EQ(sent[0].headers.get("Authorization"), "token tok");
  EXPECT_EQ(sent[0].headers.get("Content-Type"), "application/json");
  EXPECT_EQ(sent[0].headers.get("Accept"), "application/json");
}

TEST_F(CiWorkflow, TheFileNameStaysOnePathSegment) {
  // Characters that mean something in a URL must be escaped when sent. The fake records the
  // decoded path, so the name shows up here in its plain form.
  forge.setWorkflows({"ci.yml?x=1#y", "../ci.yml"});
  ASSERT_TRUE(runWorkflowRun(runOpts(), "ci.yml?x=1#y", captured.io));
  ASSERT_TRUE(runWorkflowRun(runOpts(), "../ci.yml", captured.io));
  auto sent = forge.server().requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].path, "/api/v1/repos/opsowner/korva/actions/workflows/ci.yml?x=1#y/dispatches");
  // An unescaped "?" would have moved "x=1" into the query.
  EXPECT_EQ(sent[0].rawQuery, "");
  EXPECT_EQ(sent[1].path, "/api/v1/repos/opsowner/korva/actions/workflows/../ci.yml/dispatches");
}

TEST_F(CiWorkflow, RefusedDispatch) {
  forge.server().on("POST", "/api/v1/repos/opsowner/korva/actions/workflows/ci.yml/dispatches",
                    {{422, "{\"message\":\"ref not found\"}\n"}});
  auto refused = runWorkflowRun(runOpts("nope"), "ci.yml", captured.io);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "dispatching workflow: HTTP 422: {\"message\":\"ref not found\"}\n");

  // The fake knows no workflows here and answers with its own 404, so only the start of the
  // message is compared.
  auto missing = runWorkflowRun(runOpts(), "gone.yml", captured.io);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("dispatching workflow: HTTP 404: {"))
      << missing.error().message();
  // The confirmation is printed only after the forge has accepted the dispatch.
  EXPECT_EQ(captured.out.str(), "");
}

}  // namespace
}  // namespace korva::forgejo
