// Forgejo as a webhook sender: its payloads (IssueCommentPayload, PullRequestPayload, ActionPayload, as
// Forgejo writes them, indented by two spaces) and its delivery headers, signed with the hook's secret
// the way Forgejo signs them (hex HMAC-SHA256 of the body; HMAC-SHA1 for X-Hub-Signature).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "net/http_headers.h"
#include "support/fake_slot.h"

namespace korva::testing {

struct ForgejoComment {
  std::string repo = "opsowner/korva";
  std::int64_t issue = 42;
  std::string title = "Flaky test";
  std::string user = "alice";
  std::int64_t commentId = 1001;
  std::string body = "/claude fix the flaky test";
  bool onPullRequest = false;
  std::string createdAt = "2026-12-17T10:00:00Z";  // also its updated_at
};
// The Comment object as Forgejo's API lists it (GET /repos/{owner}/{repo}/issues/comments) and as the
// issue_comment payload carries it.
std::string commentObject(const ForgejoComment& comment);
// X-Forgejo-Event-Type "issue_comment" ("pull_request_comment" on a pull request), action "created".
std::string issueCommentPayload(const ForgejoComment& comment, const std::string& action = "created");

struct ForgejoPullRequest {
  std::string repo = "opsowner/korva";
  std::int64_t number = 43;
  std::string title = "Fix";
  bool merged = false;
  std::string closedAt = "2026-12-17T11:00:00Z";  // empty: open (null)
  std::string updatedAt;                          // empty: closedAt
};
// Forgejo's list of closed pull requests (GET /repos/{owner}/{repo}/pulls?state=closed&sort=recentupdate),
// each a PullRequest as the webhooks carry it too: the most recently updated first.
std::string closedPullRequestList(std::vector<ForgejoPullRequest> pulls);

// X-Forgejo-Event-Type "pull_request", action "closed".
std::string pullRequestClosedPayload(const ForgejoPullRequest& pull);
std::string pullRequestClosedPayload(const std::string& repo, std::int64_t number, const std::string& title,
                                     bool merged);

struct ForgejoActionRun {
  std::string repo = "opsowner/korva";
  std::string title = "Fix the flaky test";
  std::string workflow = "ci.yml";
  std::string branch = "fix-flaky";
  std::string status = "failure";
  std::string htmlURL = "https://forgejo.example/opsowner/korva/actions/runs/7";
};
// X-Forgejo-Event-Type "action_run_failure", "action_run_recover" or "action_run_success".
std::string actionRunPayload(const ForgejoActionRun& run, const std::string& action = "failure");

// The headers Forgejo sends with a delivery of `eventType`; with an empty secret the signature headers
// are sent empty, as Forgejo sends them for a hook without a secret.
HttpHeaders forgejoDeliveryHeaders(const std::string& eventType, const std::string& delivery,
                                   const std::string& secret, const std::string& body);

// Posts one webhook as Forgejo delivers it, to url (the relay's /forgejo).
HttpAnswer sendForgejoWebhook(const std::string& url, const HttpHeaders& headers, const std::string& body);

}  // namespace korva::testing
