// `relay run` as Forgejo and the listeners see it: signed webhooks in, event records out to every
// registered listener, in order and again until taken, across a kill and a restart.
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "support/fake_forgejo_comments.h"
#include "support/fake_forgejo_webhooks.h"
#include "support/fake_http_server.h"
#include "support/raw_connection.h"
#include "support/relay_daemon.h"
#include "support/run_korva.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace korva::testing {
namespace {

using namespace std::chrono_literals;

// Signatures that should be accepted are made with this value. A test that hands the relay its own
// environment or secret file must pass the same value, or its signed webhooks would get 401.
const std::string& kSecret = kRelayWebhookSecret;

// A listener that takes events at /wakeup.
struct Listener {
  FakeHttpServer server;
  // The answers are given in the order listed, and the tests count on the last one repeating: the
  // single default 200 also serves a second and a third delivery, and a lone 503 keeps refusing
  // until it is replaced.
  explicit Listener(std::vector<FakeResponse> answers = {FakeResponse{200, ""}}) {
    server.on("POST", "/wakeup", std::move(answers));
  }
  std::string url() const { return server.url() + "/wakeup"; }
  // Builds a fresh snapshot on each call, in order of arrival. Refused attempts are included, so a
  // record the relay had to send three times appears three times.
  std::vector<std::string> bodies() const {
    std::vector<std::string> out;
    for (const auto& request : server.requestsTo("POST", "/wakeup")) out.push_back(request.body);
    return out;
  }
};

// Returns void because ASSERT_EQ needs that. A failed registration leaves only this helper: the
// test itself runs on and then fails at its next wait as well.
void registerWith(RelayDaemon& relay, const std::string& body) {
  ASSERT_EQ(httpCall("POST", relay.url() + "/register", body).status, 201);
}

// The payload is serialized once and the same string is both signed and sent, since the signature
// covers exact bytes. Passing another secret yields a webhook whose signature does not match.
HttpAnswer sendComment(RelayDaemon& relay, const ForgejoComment& comment, const std::string& delivery,
                       const std::string& secret = kSecret) {
  const std::string body = issueCommentPayload(comment);
  return sendForgejoWebhook(relay.url() + "/forgejo",
                            forgejoDeliveryHeaders("issue_comment", delivery, secret, body), body);
}

std::string commentRecord(const ForgejoComment& comment, const std::string& delivery) {
  return nlohmann::ordered_json{{"event", "issue_comment"}, {"repo", comment.repo}, {"issue", comment.issue},
                                {"title", comment.title},   {"user", comment.user}, {"comment", comment.body},
                                {"delivery", delivery}}
      .dump();
}

TEST(RelayRun, StartsOnlyWithAWebhookSecretAndStopsCleanly) {
  TempDir data;
  const std::string noSecret =
      "no webhook secret: set --webhook-secret-file or KORVA_WEBHOOK_SECRET (or --insecure-unsigned to take "
      "unsigned webhooks)";
  // Port 0 lets the system pick a free port, so a relay that wrongly started would not clash with
  // another one.
  KorvaRun refused = runKorva({"relay", "run", "--port", "0", "--data-dir", data.path()});
  EXPECT_EQ(refused.exitStatus, 1);
  // The leading newline in the expected ending makes the message a line of its own, with nothing
  // after it; other output may come before it.
  EXPECT_TRUE(refused.err.ends_with("\n" + noSecret + "\n")) << refused.err;

  // A file holding just a line end has to count as empty. Otherwise the relay would run with a
  // secret of no characters.
  writeFile(data.file("empty-secret"), "\n");
  KorvaRun empty = runKorva({"relay", "run", "--port", "0", "--data-dir", data.path(),
                             "--webhook-secret-file", data.file("empty-secret")});
  EXPECT_EQ(empty.exitStatus, 1);
  EXPECT_TRUE(empty.err.ends_with("\nthe webhook secret file " + data.file("empty-secret") + " is empty\n"))
      << empty.err;

  // Neither the environment nor a file gives a secret here, so it is the flag alone that lets the
  // relay start, and the warning must say so.
  RelayDaemon open(data.path(), {}, {"--insecure-unsigned"});
  EXPECT_NE(open.process().err().find("relay: warning: no webhook secret (--insecure-unsigned)"),
            std::string::npos);
  // Status 0 shows that the relay handled SIGTERM and ended by itself; the signal's default action
  // would have killed it.
  open.process().signal(SIGTERM);
  EXPECT_EQ(open.process().wait(10s), 0);
}

TEST(RelayRun, SignedEventsReachTheListenerWithTheirDeliveryId) {
  TempDir data;
  // The file ends in a newline but the webhooks are signed with the bare secret, so they are
  // accepted only if the relay drops the line end when it reads the file.
  writeFile(data.file("secret"), kSecret + "\n");
  RelayDaemon relay(data.file("state"), {}, {"--webhook-secret-file", data.file("secret")});
  Listener listener;
  registerWith(relay, R"({"repo":"opsowner/korva","url":")" + listener.url() + R"("})");

  // The characters <, > and & are there to pin down how the relay escapes them in the record.
  const ForgejoComment comment{.body = "/claude <fix> & test"};
  HttpAnswer answer = sendComment(relay, comment, "6a1e3c0b-delivery");
  EXPECT_EQ(answer.status, 200);
  // One registration matches the repository, hence 1. The push below matches the same repository
  // but is answered with 0.
  EXPECT_EQ(answer.body, "{\"queued\":1}\n");
  // Not an event the listeners take: answered, not forwarded.
  const std::string push = R"({"ref":"refs/heads/main"})";
  EXPECT_EQ(sendForgejoWebhook(relay.url() + "/forgejo",
                               forgejoDeliveryHeaders("push", "d-push", kSecret, push), push)
                .body,
            "{\"queued\":0}\n");
  // The last argument marks the pull request as merged, which the record must report as
  // "status":"merged" rather than as a plain closing.
  const std::string closed = pullRequestClosedPayload("opsowner/korva", 43, "Fix", true);
  EXPECT_EQ(sendForgejoWebhook(relay.url() + "/forgejo",
                               forgejoDeliveryHeaders("pull_request", "d-closed", kSecret, closed), closed)
                .status,
            200);

  // The webhook's answer says only that the event was queued; the delivery to the listener follows
  // on its own, so the test has to wait for it.
  ASSERT_TRUE(waitUntil([&] { return listener.bodies().size() >= 2; }));
  const auto bodies = listener.bodies();
  // The wait accepts two or more, this line exactly two. A forwarded push would sit between the
  // two events, as they are delivered in order. It is an ASSERT because both elements are indexed
  // next.
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(
      bodies[0],
      R"({"event":"issue_comment","repo":"opsowner/korva","issue":42,"title":"Flaky test","user":"alice",)"
      R"("comment":"/claude \u003cfix\u003e \u0026 test","delivery":"6a1e3c0b-delivery"})");
  EXPECT_EQ(bodies[1], R"({"event":"pull_request_closed","repo":"opsowner/korva","issue":43,"title":"Fix",)"
                       R"("status":"merged","delivery":"d-closed"})");
  EXPECT_EQ(listener.server.requests()[0].headers.get("Content-Type"), "application/json");
}

TEST(RelayRun, BadWebhooksAreRefusedAndNothingIsForwarded) {
  TempDir data;
  RelayDaemon relay(data.path());
  Listener listener;
  registerWith(relay, R"({"repo":"opsowner/korva","url":")" + listener.url() + R"("})");

  const std::string body = issueCommentPayload({.commentId = 1});
  // Starts from a complete, correctly signed set of headers and takes out just the three signature
  // names, so the missing signature is the sole reason for the refusal.
  HttpHeaders noSignature = forgejoDeliveryHeaders("issue_comment", "d-bad", kSecret, body);
  for (const char* name : {"X-Forgejo-Signature", "X-Gitea-Signature", "X-Gogs-Signature"})
    noSignature.remove(name);
  // Each pair holds headers and the body sent with them. In the last two the signature is right
  // for a slightly different body: one byte is added after signing, so a check of only the signed
  // part would wrongly pass.
  const std::pair<HttpHeaders, std::string> refused[] = {
      {forgejoDeliveryHeaders("issue_comment", "d-bad", "", body), body},             // unsigned hook
      {forgejoDeliveryHeaders("issue_comment", "d-bad", "wrong", body), body},        // another secret
      {noSignature, body},                                                            // no signature at all
      {forgejoDeliveryHeaders("issue_comment", "d-bad", kSecret, body), body + " "},  // body changed
      {forgejoDeliveryHeaders("issue_comment", "d-bad", kSecret, body.substr(0, 100)),
       body.substr(0, 100) + "x"},
  };
  // A missing signature and a wrong one get the same status and the same text, so the answer does
  // not tell the sender which it was.
  for (const auto& [headers, sent] : refused) {
    HttpAnswer answer = sendForgejoWebhook(relay.url() + "/forgejo", headers, sent);
    EXPECT_EQ(answer.status, 401);
    EXPECT_EQ(answer.body, "missing or wrong signature\n");
  }
  // Signed but cut short: the sender stops before the whole body is there.
  {
    RawConnection connection(std::stoi(relay.url().substr(relay.url().rfind(':') + 1)));
    // Written by hand so that the header and the body can disagree: Content-Length promises the
    // whole body but only its first 200 bytes follow. The signature is right for the whole body,
    // so the refusal has to come from the missing bytes.
    connection.send(
        "POST /forgejo HTTP/1.1\r\nHost: relay\r\nContent-Type: application/json\r\n"
        "X-Forgejo-Event-Type: issue_comment\r\nX-Forgejo-Signature: " +
        forgejoDeliveryHeaders("issue_comment", "d", kSecret, body).get("X-Forgejo-Signature") +
        "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 200));
    // Closing only the sending side tells the relay that no more bytes will come, while its answer
    // can still be read. Without this the relay could go on waiting for the rest.
    connection.closeWrite();
    EXPECT_TRUE(connection.readToEnd());
    EXPECT_TRUE(connection.received().starts_with("HTTP/1.1 400 ")) << connection.received();
  }
  // Signed, but not a payload of its event type.
  const std::string broken = R"({"action":"created","issue":{"number":"seven"}})";
  // The signature matches, so this gets past the 401 check and fails on the content: the issue
  // number is a string where a number belongs.
  EXPECT_EQ(sendForgejoWebhook(relay.url() + "/forgejo",
                               forgejoDeliveryHeaders("issue_comment", "d-broken", kSecret, broken), broken)
                .status,
            400);

  // Delivery is in order: had anything before it been queued, it would arrive first.
  const ForgejoComment good{.commentId = 2};
  ASSERT_EQ(sendComment(relay, good, "d-good").status, 200);
  ASSERT_TRUE(listener.server.waitForRequests(1));
  // The vector must hold this record alone. A record from one of the refused webhooks would stand
  // before it.
  EXPECT_EQ(listener.bodies(), std::vector<std::string>{commentRecord(good, "d-good")});
}

TEST(RelayRun, RegisteringRequiresTheEventTokenWhenSet) {
  TempDir data;
  // The two secrets guard different requests: the webhook secret signs what Forgejo sends, the
  // event token is asked for on /register and /event.
  RelayDaemon relay(data.path(), {{"KORVA_WEBHOOK_SECRET", kSecret}, {"KORVA_EVENT_TOKEN", "evt-token"}});
  // Nothing has to listen at this address, because the test only registers and lists it and no
  // event is accepted for it.
  const std::string listenerURL = "http://127.0.0.1:1/wakeup";
  // The body is well formed and only the token is missing, so 401 cannot stem from bad input.
  EXPECT_EQ(
      httpCall("POST", relay.url() + "/register", R"({"repo":"o/r","url":")" + listenerURL + R"("})").status,
      401);
  EXPECT_EQ(httpCall("POST", relay.url() + "/event", R"({"event":"issue_comment","repo":"o/r"})").status,
            401);

  // `agent register` adds the token to the URL it registers and sends it as a bearer header.
  KorvaRun registered = runKorva(
      {"agent", "register", "--relay", relay.url(), "--repo", "o/r", "--issue", "5", "--url", listenerURL},
      {{"KORVA_EVENT_TOKEN", "evt-token"}});
  EXPECT_EQ(registered.exitStatus, 0) << registered.err;
  // The list shows the URLs without the token they carry.
  EXPECT_EQ(httpCall("GET", relay.url() + "/registrations").body,
            R"([{"repo":"o/r","issue":5,"url":"http://127.0.0.1:1/wakeup?token=xxxxx"}])"
            "\n");
}

TEST(RelayRun, RegistrationsAndTakenEventsSurviveAKill) {
  TempDir data;
  // Refuses every attempt until the answer is replaced below, so the event is still undelivered
  // when the relay is killed.
  Listener listener({FakeResponse{503, "restarting\n"}});
  const ForgejoComment comment{.commentId = 77};
  // The keys stand in the order in which the relay lists them, since this very string is compared
  // with the output of /registrations after the restart.
  const std::string registration =
      R"({"repo":"opsowner/korva","issue":42,"url":")" + listener.url() + R"("})";
  {
    RelayDaemon relay(data.path());
    registerWith(relay, registration);
    registerWith(relay, registration);  // an identical registration is kept once
    ASSERT_EQ(sendComment(relay, comment, "d-77").status, 200);
    // Once an attempt has arrived, the relay is known to be in the middle of delivering: the event
    // was taken, tried and refused.
    ASSERT_TRUE(listener.server.waitForRequests(1));
    // SIGKILL cannot be caught, so the relay gets no chance to save anything on its way out. What
    // the next one knows must already have been stored when the requests were answered.
    relay.process().signal(SIGKILL);
    // The old process must be gone before another relay opens the same data directory.
    ASSERT_TRUE(relay.process().wait(10s));
  }
  // The listener kept running, so the stored URL is still right; from here on it accepts what it
  // is sent.
  listener.server.on("POST", "/wakeup", FakeResponse{200, ""});
  // Counted after the first relay has ended, so that its own attempts do not satisfy the wait for
  // one more request below.
  const size_t triedBefore = listener.bodies().size();

  RelayDaemon restarted(data.path());
  // One entry, although the registration was sent twice: this checks both that it survived and
  // that the duplicate was dropped.
  EXPECT_EQ(httpCall("GET", restarted.url() + "/registrations").body, "[" + registration + "]\n");
  ASSERT_TRUE(listener.server.waitForRequests(triedBefore + 1));
  EXPECT_EQ(listener.bodies().back(), commentRecord(comment, "d-77"));

  // Forgejo's replay of the same comment comes under a new delivery id: not forwarded again, also
  // after the restart. What follows it arrives right after the first delivery.
  EXPECT_EQ(sendComment(restarted, comment, "d-77-replay").body, "{\"queued\":0}\n");
  const ForgejoComment next{.commentId = 78};
  ASSERT_EQ(sendComment(restarted, next, "d-78").status, 200);
  // The listener already holds several bodies, so back() is valid on each try. Waiting for the
  // content rather than a count works however many attempts were refused before the kill.
  ASSERT_TRUE(waitUntil([&] { return listener.bodies().back() == commentRecord(next, "d-78"); }));
  const auto bodies = listener.bodies();
  // The body just before the new one is the first delivery of comment 77. A forwarded replay would
  // stand between them, with d-77-replay as its delivery id.
  EXPECT_EQ(bodies[bodies.size() - 2], commentRecord(comment, "d-77"));
}

TEST(RelayRun, AListenerThatWasDownGetsItsEventsInOrder) {
  TempDir data;
  RelayDaemon relay(data.path());
  // Two different server errors, so that trying again does not hang on one particular status.
  Listener listener({FakeResponse{503, ""}, FakeResponse{502, ""}, FakeResponse{200, ""}});
  registerWith(relay, R"({"repo":"opsowner/korva","url":")" + listener.url() + R"("})");
  std::vector<std::string> sent;
  // All three are sent without waiting for a delivery, so the second and third can queue up behind
  // a first that is still being refused.
  for (int i = 1; i <= 3; ++i) {
    const ForgejoComment comment{.commentId = i, .body = "/claude step " + std::to_string(i)};
    ASSERT_EQ(sendComment(relay, comment, "d-" + std::to_string(i)).status, 200);
    sent.push_back(commentRecord(comment, "d-" + std::to_string(i)));
  }
  // Two refusals of the first, then everything in the order sent.
  ASSERT_TRUE(listener.server.waitForRequests(5, 30s));
  // The five requests are two refused attempts and three accepted ones. sent[1] must not appear
  // before the third sent[0]: a refused event holds back those after it.
  EXPECT_EQ(listener.bodies(), (std::vector<std::string>{sent[0], sent[0], sent[0], sent[1], sent[2]}));
}

TEST(RelayRun, CatchUpForwardsTheCommentsWhoseWebhookNeverCame) {
  TempDir data;
  FakeHttpServer forgejo;
  const std::string commentsPath = "/api/v1/repos/opsowner/korva/issues/comments";
  // The list starts empty so that the first look finds nothing; the comments are added only after
  // it.
  forgejo.on("GET", commentsPath, jsonResponse(200, "[]"));
  // A listed comment names its issue only by URL and has no title. The title in the caught-up
  // record comes from this answer.
  forgejo.on("GET", "/api/v1/repos/opsowner/korva/issues/42",
             jsonResponse(200, R"({"id":542,"number":42,"title":"Flaky test","state":"open"})"));
  // The short interval lets several looks fit into the test's waits.
  RelayDaemon relay(data.path(), {{"KORVA_WEBHOOK_SECRET", kSecret}, {"FORGEJO_TOKEN", "read-token"}},
                    {"--forgejo-url", forgejo.url(), "--reconcile-interval", "200ms"});
  Listener listener;
  registerWith(relay, R"({"repo":"opsowner/korva","url":")" + listener.url() + R"("})");
  // Catch-up has looked at the repository once.
  ASSERT_TRUE(waitUntil([&] { return !forgejo.requestsTo("GET", commentsPath).empty(); }));

  // Comment 901's webhook arrives, 902's never does; Forgejo's list has both.
  const ForgejoComment arrived{.commentId = 901};
  ASSERT_EQ(sendComment(relay, arrived, "d-901").status, 200);
  // Doubled braces give literal ones, and {0} puts the id in both places. The user and the body
  // are inserted as they are, so they must not contain quotes or backslashes.
  const auto apiComment = [](int id, const std::string& user, const std::string& body) {
    return fmt::format(
        R"({{"id":{0},"html_url":"https://forgejo.example/opsowner/korva/issues/42#issuecomment-{0}",)"
        R"("pull_request_url":"","issue_url":"https://forgejo.example/opsowner/korva/issues/42",)"
        R"("user":{{"id":5,"login":"{1}"}},"original_author":"","original_author_id":0,"body":"{2}",)"
        R"("assets":[],"created_at":"2026-12-17T10:00:00Z","updated_at":"2026-12-17T10:00:00Z"}})",
        id, user, body);
  };
  // The list changes only after the webhook for 901 was accepted. The relay therefore knows 901
  // before a look can show it, which also fixes the order: 901 first, then 902.
  forgejo.on("GET", commentsPath,
             jsonResponse(200, "[" + apiComment(901, "alice", "/claude fix the flaky test") + "," +
                                   apiComment(902, "carol", "/claude and the other one") + "]"));
  // A caught-up comment has no webhook and so no delivery id from Forgejo. The relay builds one
  // from the comment's id: 902 becomes comment-902.
  const std::string lost =
      R"({"event":"issue_comment","repo":"opsowner/korva","issue":42,"title":"Flaky test","user":"carol",)"
      R"("comment":"/claude and the other one","delivery":"comment-902"})";
  ASSERT_TRUE(waitUntil([&] { return listener.bodies().size() >= 2; }));

  // Later looks find both again and forward neither: the next webhook's comment comes right after.
  const size_t looks = forgejo.requestsTo("GET", commentsPath).size();
  // Waits for two more requests, not one, so that the relay has had an answer listing both
  // comments again before the next webhook is sent.
  ASSERT_TRUE(waitUntil([&] { return forgejo.requestsTo("GET", commentsPath).size() >= looks + 2; }));
  const ForgejoComment later{.commentId = 903};
  ASSERT_EQ(sendComment(relay, later, "d-903").status, 200);
  ASSERT_TRUE(waitUntil([&] { return listener.bodies().size() >= 3; }));
  // Exactly three records. A second copy of 901 or 902 from a later look would come before 903 and
  // break the comparison.
  EXPECT_EQ(listener.bodies(),
            (std::vector<std::string>{commentRecord(arrived, "d-901"), lost, commentRecord(later, "d-903")}));

  const RecordedRequest look = forgejo.requestsTo("GET", commentsPath).back();
  EXPECT_EQ(look.headers.get("Authorization"), "token read-token");
  // Only the presence of a value is checked, because the time in it depends on when the test runs.
  EXPECT_TRUE(std::any_of(look.query.begin(), look.query.end(), [](const auto& pair) {
    return pair.first == "since" && !pair.second.empty();
  })) << look.rawQuery;
}

// The first registration of a repository comes between two looks; a comment whose webhook is lost
// right after it is caught up by the first look that lists the repository's comments, although it was
// written before that look began.
TEST(RelayRun, CatchUpFindsACommentLostRightAfterTheFirstRegistration) {
  TempDir data;
  FakeForgejoComments forgejo;
  // Two seconds leave room to register and write the comment between two looks.
  RelayDaemon relay(data.path(), {{"KORVA_WEBHOOK_SECRET", kSecret}, {"FORGEJO_TOKEN", "read-token"}},
                    {"--forgejo-url", forgejo.url(), "--reconcile-interval", "2s"});
  Listener listener;
  registerWith(relay, R"({"repo":"opsowner/korva","url":")" + listener.url() + R"("})");
  // The comment is only stored in the fake, and the test sends no webhook for it, so catch-up is
  // its one way to the listener.
  const ForgejoComment lost = forgejo.write({.issue = 42, .title = "Issue 42", .commentId = 904});
  // Ten seconds cover several looks, so this wait alone would also pass if a later one found the
  // comment. The count of listings below rules that out.
  ASSERT_TRUE(listener.server.waitForRequests(1, 10s));
  EXPECT_EQ(listener.bodies(), std::vector<std::string>{commentRecord(lost, "comment-904")});
  EXPECT_EQ(forgejo.commentListings(), 1u) << "caught up only by a later look";
}

// Forgejo writes times in its own zone (here an hour east of UTC); the relay's keys hold them in UTC.
struct ForgejoMoment {
  std::string written;  // as Forgejo writes it
  std::string utc;
};
// Gives one moment in both spellings. If it is 09:00:00 UTC, written ends in T10:00:00+01:00 and
// utc in T09:00:00Z.
ForgejoMoment forgejoMoment(std::chrono::system_clock::duration fromNow) {
  // Cut down to whole seconds, since fmt would otherwise print the clock's fraction after %S and
  // the text would no longer match the relay's key.
  const auto moment = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() + fromNow);
  // The hour added to the clock time is the one that the +01:00 suffix takes off again; changing
  // one without the other would name a different moment.
  return {fmt::format("{:%Y-%m-%dT%H:%M:%S}+01:00", moment + std::chrono::hours(1)),
          fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", moment)};
}

TEST(RelayRun, CatchUpForwardsEachClosingOfAPullRequestOnceWhicheverWayItCame) {
  TempDir data;
  FakeHttpServer forgejo;
  const std::string commentsPath = "/api/v1/repos/opsowner/korva/issues/comments";
  const std::string pullsPath = "/api/v1/repos/opsowner/korva/pulls";
  forgejo.on("GET", commentsPath, jsonResponse(200, "[]"));
  forgejo.on("GET", pullsPath, jsonResponse(200, "[]"));
  RelayDaemon relay(data.path(), {{"KORVA_WEBHOOK_SECRET", kSecret}, {"FORGEJO_TOKEN", "read-token"}},
                    {"--forgejo-url", forgejo.url(), "--reconcile-interval", "200ms"});
  Listener listener;
  registerWith(relay, R"({"repo":"opsowner/korva","url":")" + listener.url() + R"("})");
  // Makes sure the first look at the pull requests saw an empty list, so the closings below are
  // new to the relay.
  ASSERT_TRUE(waitUntil([&] { return !forgejo.requestsTo("GET", pullsPath).empty(); }));
  const auto sendClosing = [&](const ForgejoPullRequest& pull, const std::string& delivery) {
    const std::string body = pullRequestClosedPayload(pull);
    return sendForgejoWebhook(relay.url() + "/forgejo",
                              forgejoDeliveryHeaders("pull_request", delivery, kSecret, body), body);
  };
  const auto closingRecord = [](const ForgejoPullRequest& pull, const std::string& delivery) {
    return nlohmann::ordered_json{{"event", "pull_request_closed"},
                                  {"repo", pull.repo},
                                  {"issue", pull.number},
                                  {"title", pull.title},
                                  {"status", pull.merged ? "merged" : "closed"},
                                  {"delivery", delivery}}
        .dump();
  };

  // 43's webhook arrives; 44's never does; 45 was closed long ago and only commented on since; 46 is old.
  const ForgejoMoment now = forgejoMoment({});
  const ForgejoPullRequest arrived{.number = 43, .title = "Fix it", .merged = true, .closedAt = now.written};
  const ForgejoPullRequest lost{.number = 44, .title = "Try it", .closedAt = now.written};
  // A fresh update time with a closing time from 2020: the relay has to judge by when the pull
  // request was closed, or a late comment would announce the closing again.
  const ForgejoPullRequest closedBefore{
      .number = 45, .title = "Old", .closedAt = "2020-01-01T00:00:00Z", .updatedAt = now.written};
  const ForgejoPullRequest old{
      .number = 46, .title = "Older", .merged = true, .closedAt = "2019-01-01T00:00:00Z"};
  // Sent before the list is changed, so 43 goes out under its webhook's delivery id and not under
  // one made by catch-up.
  ASSERT_EQ(sendClosing(arrived, "d-43").body, "{\"queued\":1}\n");
  forgejo.on("GET", pullsPath, jsonResponse(200, closedPullRequestList({arrived, lost, closedBefore, old})));
  // The id that catch-up makes for a closing: repository, number and closing time. Forgejo gave
  // the time with +01:00, so this matches only if the relay converts it to UTC.
  const std::string lostDelivery = "pr:opsowner/korva#44:" + now.utc;
  ASSERT_TRUE(waitUntil([&] { return listener.bodies().size() >= 2; }));

  // Later looks find them all again and forward none; 44's webhook, come late, is not forwarded either.
  const size_t looks = forgejo.requestsTo("GET", pullsPath).size();
  ASSERT_TRUE(waitUntil([&] { return forgejo.requestsTo("GET", pullsPath).size() >= looks + 2; }));
  // The delivery id d-44 is new to the relay, so what it recognizes must be the closing itself,
  // already forwarded by catch-up.
  EXPECT_EQ(sendClosing(lost, "d-44").body, "{\"queued\":0}\n");
  const ForgejoComment marker{.commentId = 903};
  ASSERT_EQ(sendComment(relay, marker, "d-903").status, 200);
  ASSERT_TRUE(waitUntil([&] { return listener.bodies().size() >= 3; }));
  // Neither 45 nor 46 appears, and 43 and 44 appear once each, although the later looks listed all
  // four.
  EXPECT_EQ(listener.bodies(),
            (std::vector<std::string>{closingRecord(arrived, "d-43"), closingRecord(lost, lostDelivery),
                                      commentRecord(marker, "d-903")}));

  const RecordedRequest look = forgejo.requestsTo("GET", pullsPath).back();
  EXPECT_EQ(look.headers.get("Authorization"), "token read-token");
  // Each pair must match in name and value, at whatever position it has in the query.
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"state", "closed"}, {"sort", "recentupdate"}, {"page", "1"}})
    EXPECT_TRUE(std::any_of(look.query.begin(), look.query.end(),
                            [&](const auto& pair) { return pair.first == name && pair.second == value; }))
        << name << " in " << look.rawQuery;
}

}  // namespace
}  // namespace korva::testing
