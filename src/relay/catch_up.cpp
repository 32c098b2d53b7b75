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
  const std::string startedText = formatRFC3339(inUtc(started));
  const std::string nextSince = formatRFC3339(inUtc(started - kOverlap));
  for (const std::string& repo : repos) {
    auto it = since_.find(repo);
    if (it == since_.end()) {
      since_[repo] = startedText;
      continue;
    }
    if (auto status = catchUpRepo(repo, it->second); !status) {
      logf("relay: catching up on {}: {}", repo, status.error().message());
      continue;
    }
    it->second = nextSince;
  }
  if (auto status = fs::atomicReplace(settings_.stateFile, json::encodeLine(json::toValue(since_), 2), 0600);
      !status)
    logf("relay: saving {}: {}", settings_.stateFile, status.error().message());
}

Status CatchUp::catchUpRepo(const std::string& repo, const std::string& since) {
  std::map<std::int64_t, std::string> titles;
  for (int page = 1; page <= kMaxPages; ++page) {
    auto reply = forgejo_.Get(fmt::format("{}/issues/comments?since={}&page={}&limit={}", repoPath(repo),
                                          queryEscape(since), page, kPageSize));
    if (!reply) return fail(reply.error());
    std::vector<apiComment> comments;
    if (auto status = json::decode(reply->body, comments); !status)
      return fail(wrapf(status.error(), "reading the comment list"));
    for (const apiComment& comment : comments) {
      if (comment.ID == 0 || intake_.forwardedBefore(comment.ID)) continue;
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
      event.CommentID = comment.ID;
      auto queued = intake_.take(event);
      if (!queued) return fail(queued.error());
      if (*queued) logf("relay: caught up on comment {} of {}#{}: lost on its way", comment.ID, repo, issue);
    }
    if (comments.size() < kPageSize) break;
  }
  return {};
}

}  // namespace korva::relay
