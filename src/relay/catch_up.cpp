#include "relay/catch_up.h"

#include <charconv>
#include <condition_variable>
#include <mutex>
#include <set>

#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"
#include "base/time.h"
#include "net/url.h"
#include "relay/metrics.h"

namespace korva::relay {
namespace {

constexpr int kPageSize = 50;
// A look reads at most this many pages per repository; the rest waits for the next look.
constexpr int kMaxPages = 20;
// Each look starts a little before the last one began: a comment saved while the last listing ran is
// not missed (the ones seen twice are recognised by id).
constexpr auto kOverlap = std::chrono::minutes(1);

// The members of Forgejo's Comment the records need.
struct apiUser {
  std::string Login;
};
void readJson(json::Reader& reader, apiUser& out) { reader.field("login", out.Login); }

struct apiComment {
  std::int64_t ID = 0;
  std::string Body;
  apiUser User;
  std::string IssueURL;        // ".../issues/<n>" for a comment on an issue
  std::string PullRequestURL;  // ".../pulls/<n>" for a comment on a pull request
};
void readJson(json::Reader& reader, apiComment& out) {
  reader.field("id", out.ID)
      .field("body", out.Body)
      .field("user", out.User)
      .field("issue_url", out.IssueURL)
      .field("pull_request_url", out.PullRequestURL);
}

// The members of Forgejo's PullRequest the records need.
struct apiPullRequest {
  std::int64_t Number = 0;
  std::string Title;
  bool Merged = false;
  std::string ClosedAt;   // null while open
  std::string UpdatedAt;  // closing updates it, so it is never before ClosedAt
};
void readJson(json::Reader& reader, apiPullRequest& out) {
  reader.field("number", out.Number)
      .field("title", out.Title)
      .field("merged", out.Merged)
      .field("closed_at", out.ClosedAt)
      .field("updated_at", out.UpdatedAt);
}

// Whether `moment` (RFC 3339) lies before `since`; a moment that does not read lies nowhere before.
bool before(const std::string& moment, const Timestamp& since) {
  auto parsed = parseRFC3339(moment);
  return parsed && (*parsed - since).count() < 0;
}

struct apiIssue {
  std::string Title;
};
void readJson(json::Reader& reader, apiIssue& out) { reader.field("title", out.Title); }

// The number at the end of an issue or pull-request address; 0 when there is none.
std::int64_t trailingNumber(std::string_view url) {
  const auto slash = url.rfind('/');
  if (slash == std::string_view::npos) return 0;
  std::int64_t number = 0;
  const std::string_view digits = url.substr(slash + 1);
  if (std::from_chars(digits.data(), digits.data() + digits.size(), number).ptr !=
      digits.data() + digits.size())
    return 0;
  return number;
}

std::string repoPath(const std::string& repo) {
  const auto slash = repo.find('/');
  if (slash == std::string::npos) return "repos/" + pathSegmentEscape(repo);
  return fmt::format("repos/{}/{}", pathSegmentEscape(repo.substr(0, slash)),
                     pathSegmentEscape(repo.substr(slash + 1)));
}

}  // namespace

CatchUp::CatchUp(CatchUpSettings settings, const Environment& env, const Clock& clock, EventRouter& router,
                 Intake& intake)
    : settings_(std::move(settings)),
      clock_(&clock),
      router_(router),
      intake_(intake),
      forgejo_(env, settings_.forgejoUrl, settings_.token) {}

Status CatchUp::open() {
  auto bytes = fs::readFile(settings_.stateFile);
  if (!bytes) return bytes.error().is<fs::NotFound>() ? Status() : fail(bytes.error());
  if (auto status = json::decode(*bytes, since_); !status)
    return fail(wrapf(status.error(), "reading {}", settings_.stateFile));
  return {};
}

void CatchUp::start() {
  task_ = std::jthread([this](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any wake;
    std::unique_lock lock(mu);
    do runOnce();
    while (!wake.wait_for(lock, stop, settings_.interval, [] { return false; }) && !stop.stop_requested());
  });
}

void CatchUp::runOnce() {
  const auto started = clock_->now();
  std::set<std::string> repos;
  for (const agentRegistration& registration : router_.registrations()) repos.insert(registration.Repo);
  const std::string nextSince = formatRFC3339(inUtc(started - kOverlap));
  // A repository not looked at before got its first registration since the last look began, an interval
  // (and that look's own time) ago: its comments are read from then on, so that none lost meanwhile is
  // missed.
  const std::string firstSince = formatRFC3339(
      inUtc(started - std::chrono::duration_cast<Clock::TimePoint::duration>(settings_.interval) - kOverlap));
  for (const std::string& repo : repos) {
    auto it = since_.try_emplace(repo, firstSince).first;
    Status status = catchUpComments(repo, it->second);
    if (status) status = catchUpClosedPulls(repo, it->second);
    if (!status) {
      logf("relay: catching up on {}: {}", repo, status.error().message());
      continue;
    }
    it->second = nextSince;
  }
  if (auto status = fs::atomicReplace(settings_.stateFile, json::encodeLine(json::toValue(since_), 2), 0600);
      !status)
    logf("relay: saving {}: {}", settings_.stateFile, status.error().message());
}

Status CatchUp::catchUpComments(const std::string& repo, const std::string& since) {
  std::map<std::int64_t, std::string> titles;
  for (int page = 1; page <= kMaxPages; ++page) {
    auto reply = forgejo_.Get(fmt::format("{}/issues/comments?since={}&page={}&limit={}", repoPath(repo),
                                          queryEscape(since), page, kPageSize));
    if (!reply) return fail(reply.error());
    std::vector<apiComment> comments;
    if (auto status = json::decode(reply->body, comments); !status)
      return fail(wrapf(status.error(), "reading the comment list"));
    for (const apiComment& comment : comments) {
      if (comment.ID == 0 || intake_.forwardedBefore(std::to_string(comment.ID))) continue;
      const std::int64_t issue =
          trailingNumber(comment.IssueURL.empty() ? comment.PullRequestURL : comment.IssueURL);
      if (issue == 0) continue;
      if (!titles.contains(issue)) {
        auto issueReply = forgejo_.Get(fmt::format("{}/issues/{}", repoPath(repo), issue));
        if (!issueReply) return fail(issueReply.error());
        apiIssue found;
        if (auto status = json::decode(issueReply->body, found); !status)
          return fail(wrapf(status.error(), "reading issue {}", issue));
        titles[issue] = found.Title;
      }
      relayEvent event;
      event.Event = {.Event = std::string(kEventIssueComment),
                     .Repo = repo,
                     .Issue = issue,
                     .Title = titles[issue],
                     .User = comment.User.Login,
                     .Comment = comment.Body};
      event.Delivery = fmt::format("comment-{}", comment.ID);
      event.OnceKey = std::to_string(comment.ID);
      auto queued = intake_.take(event);
      if (!queued) return fail(queued.error());
      if (*queued) {
        logf("relay: caught up on comment {} of {}#{}: lost on its way", comment.ID, repo, issue);
        countReconciled(event.Event.Event);
      }
    }
    if (comments.size() < kPageSize) break;
  }
  return {};
}

Status CatchUp::catchUpClosedPulls(const std::string& repo, const std::string& since) {
  auto sinceMoment = parseRFC3339(since);
  if (!sinceMoment) return fail(wrapf(sinceMoment.error(), "reading the time of the last look"));
  // Most recently updated first: once one was last updated before the last look, so were all after it.
  for (int page = 1; page <= kMaxPages; ++page) {
    auto reply = forgejo_.Get(fmt::format("{}/pulls?state=closed&sort=recentupdate&page={}&limit={}",
                                          repoPath(repo), page, kPageSize));
    if (!reply) return fail(reply.error());
    std::vector<apiPullRequest> pulls;
    if (auto status = json::decode(reply->body, pulls); !status)
      return fail(wrapf(status.error(), "reading the pull request list"));
    for (const apiPullRequest& pull : pulls) {
      if (before(pull.UpdatedAt, *sinceMoment)) return {};
      if (pull.ClosedAt.empty() || before(pull.ClosedAt, *sinceMoment)) continue;
      relayEvent event = pullRequestClosedEvent({.Repo = repo,
                                                 .Number = pull.Number,
                                                 .Title = pull.Title,
                                                 .Merged = pull.Merged,
                                                 .ClosedAt = pull.ClosedAt},
                                                "");
      event.Delivery = event.OnceKey;  // as a caught-up comment goes under "comment-<id>"
      if (intake_.forwardedBefore(event.OnceKey)) continue;
      auto queued = intake_.take(event);
      if (!queued) return fail(queued.error());
      if (*queued) {
        logf("relay: caught up on the closing of {}#{}: lost on its way", repo, pull.Number);
        countReconciled(event.Event.Event);
      }
    }
    if (pulls.size() < kPageSize) break;
  }
  return {};
}

}  // namespace korva::relay
