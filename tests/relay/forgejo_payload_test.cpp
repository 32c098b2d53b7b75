/*
 * Checks how a webhook's event type and body become either the JSON record that is passed on,
 * nothing at all, or an error. Both tests go through one helper that folds these three outcomes
 * into a string, so each expectation is a plain text comparison. The delivery id is fixed at d-1,
 * which lets the expected records be written out in full.
 */
#include "relay/forgejo_payload.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "support/fake_forgejo_webhooks.h"

namespace korva::relay {
namespace {

using testing::ForgejoActionRun;
using testing::ForgejoComment;

// The result is nested: the outer level tells failure from success, the inner one whether there is
// a record, hence the double dereference at the end. The error check has to come first, because
// the inner level exists only on success.
std::string translated(const std::string& eventType, const std::string& body) {
  auto event = translateWebhook(eventType, body, "d-1");
  if (!event) return "error: " + event.error().message();
  if (!*event) return "ignored";
  return json::encode(toJson(**event));
}

TEST(ForgejoPayload, ForwardedEventsBecomeRecordsWithTheDeliveryId) {
  const std::pair<std::string, std::string> cases[] = {
      {translated("issue_comment", testing::issueCommentPayload({})),
       R"({"event":"issue_comment","repo":"opsowner/korva","issue":42,"title":"Flaky test","user":"alice",)"
       R"("comment":"/claude fix the flaky test","delivery":"d-1"})"},
      {translated("pull_request_comment",
                  testing::issueCommentPayload({.issue = 7, .title = "Fix it", .onPullRequest = true})),
       R"({"event":"issue_comment","repo":"opsowner/korva","issue":7,"title":"Fix it","user":"alice",)"
       R"("comment":"/claude fix the flaky test","delivery":"d-1"})"},
      {translated("pull_request", testing::pullRequestClosedPayload("o/r", 180, "Fix <it>", true)),
       R"({"event":"pull_request_closed","repo":"o/r","issue":180,"title":"Fix \u003cit\u003e",)"
       R"("status":"merged","delivery":"d-1"})"},
      {translated("pull_request", testing::pullRequestClosedPayload("o/r", 181, "Nope", false)),
       R"({"event":"pull_request_closed","repo":"o/r","issue":181,"title":"Nope","status":"closed",)"
       R"("delivery":"d-1"})"},
      {translated("action_run_failure", testing::actionRunPayload({})),
       R"({"event":"action_run","repo":"opsowner/korva","title":"Fix the flaky test","branch":"fix-flaky",)"
       R"("status":"failure","run_url":"https://forgejo.example/opsowner/korva/actions/runs/7",)"
       R"("workflow":"ci.yml","delivery":"d-1"})"},
      {translated("action_run_recover", testing::actionRunPayload({.status = "success"}, "recover")),
       R"({"event":"action_run","repo":"opsowner/korva","title":"Fix the flaky test","branch":"fix-flaky",)"
       R"("status":"success","run_url":"https://forgejo.example/opsowner/korva/actions/runs/7",)"
       R"("workflow":"ci.yml","delivery":"d-1"})"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run shows each record that differs.
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(ForgejoPayload, OtherEventsAreIgnoredAndBrokenPayloadsRefused) {
  // The action decides as well as the event type: the same comment yields no record once it is
  // edited or deleted.
  EXPECT_EQ(translated("issue_comment", testing::issueCommentPayload({}, "edited")), "ignored");
  EXPECT_EQ(translated("issue_comment", testing::issueCommentPayload({}, "deleted")), "ignored");
  EXPECT_EQ(translated("push", R"({"ref":"refs/heads/main"})"), "ignored");
  // An empty object lacks every field, yet this is no error: for a type that is not forwarded, an
  // incomplete body does not matter.
  EXPECT_EQ(translated("pull_request_review_comment", "{}"), "ignored");
  EXPECT_EQ(translated("", "{}"), "ignored");
  EXPECT_EQ(translated("pull_request", R"({"action":"opened","number":3})"), "ignored");
  // Broken in three ways: an issue number given as a string with other fields absent, a top-level
  // array, and JSON that stops early. Only the prefix is compared, so message wording can change
  // freely.
  EXPECT_TRUE(
      translated("issue_comment", R"({"action":"created","issue":{"number":"7"}})").starts_with("error: "));
  EXPECT_TRUE(translated("issue_comment", R"([1])").starts_with("error: "));
  EXPECT_TRUE(translated("pull_request", R"({"action":"closed",)").starts_with("error: "));
}

}  // namespace
}  // namespace korva::relay
