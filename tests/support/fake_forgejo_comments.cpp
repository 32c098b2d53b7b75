/*
 * Routes requests for one repository's comments to an in-memory store. Tests add comments with
 * write, while requests enter through serve, which looks at the path below apiRoot_ and passes
 * listings on to listComments. What a client posts goes to posted_ and does not turn up in later
 * listings, which read comments_. One mutex guards both stores and the listing counter, because
 * tests use them while requests are being served.
 */
#include "support/fake_forgejo_comments.h"

#include <fmt/format.h>

#include <charconv>
#include <nlohmann/json.hpp>

#include "base/time.h"

namespace korva::testing {
namespace {

// The first value wins when a name is repeated. An absent parameter and an empty one both give "",
// so callers treat them alike.
std::string queryValue(const QueryValues& query, std::string_view key) {
  for (const auto& [name, value] : query)
    if (name == key) return value;
  return "";
}

std::int64_t numberOr(const QueryValues& query, std::string_view key, std::int64_t fallback) {
  const std::string text = queryValue(query, key);
  std::int64_t value = 0;
  // The number has to fill the whole text: "20" gives 20, while "20x" stops at the x and gives the
  // fallback.
  if (text.empty() ||
      std::from_chars(text.data(), text.data() + text.size(), value).ptr != text.data() + text.size())
    return fallback;
  return value;
}

// The issue number in ".../issues/<n>" or ".../issues/<n>/comments" after the API root; 0 when none.
std::int64_t issueNumber(std::string_view rest) {
  if (!rest.starts_with("/issues/")) return 0;
  rest.remove_prefix(8);
  std::int64_t number = 0;
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), number);
  if (error != std::errc()) return 0;
  // What follows the digits decides: "/issues/42/comments" leaves "/comments" and gives 42, while
  // "/issues/42x" leaves "x" and gives 0.
  const std::string_view tail(end, rest.data() + rest.size() - end);
  return tail.empty() || tail == "/comments" ? number : 0;
}

}  // namespace

FakeForgejoComments::FakeForgejoComments(std::string repo)
    : repo_(std::move(repo)), apiRoot_("/api/v1/repos/" + repo_) {
  server_.setHandler(
      [this](const ServerRequest& request, ServerResponse& response) { serve(request, response); });
}

ForgejoComment FakeForgejoComments::write(ForgejoComment comment) {
  // Whole seconds, so that the stored time and the createdAt text describe the same moment. A
  // "since" equal to a comment's createdAt then still lists that comment.
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  comment.repo = repo_;
  comment.createdAt = formatRFC3339(inUtc(now));
  std::lock_guard lock(mu_);
  comments_.push_back({comment, now});
  return comment;
}

std::vector<std::string> FakeForgejoComments::posted(std::int64_t issue) const {
  std::lock_guard lock(mu_);
  auto it = posted_.find(issue);
  return it == posted_.end() ? std::vector<std::string>{} : it->second;
}

void FakeForgejoComments::serve(const ServerRequest& request, ServerResponse& response) {
  response.headers.set("Content-Type", "application/json");
  // The added slash keeps out repositories whose name merely starts the same, such as "korva2"
  // beside "korva".
  if (!request.path.starts_with(apiRoot_ + "/")) return textError(response, 404, "404 page not found");
  const std::string_view rest = std::string_view(request.path).substr(apiRoot_.size());
  // Must come before issueNumber, which finds no number in "/issues/comments" and would lead to a
  // 404.
  if (request.method == "GET" && rest == "/issues/comments") return listComments(request, response);
  if (request.method == "GET" && rest == "/pulls") {
    response.body = "[]";
    return;
  }
  const std::int64_t issue = issueNumber(rest);
  if (issue == 0) return textError(response, 404, "404 page not found");
  if (request.method == "GET" && !rest.ends_with("/comments")) {
    // Any issue number is answered as an open issue, whether or not a comment was written on it.
    // The id follows issueCommentPayload: issue 42 has id 542.
    response.body = fmt::format(R"({{"id":{},"number":{},"title":"Issue {}","state":"open"}})", 500 + issue,
                                issue, issue);
    return;
  }
  if (request.method != "POST" || !rest.ends_with("/comments"))
    return textError(response, 405, "method not allowed");
  // With exceptions off, malformed JSON becomes a discarded value, which is not an object and so
  // ends in the 422 below.
  const auto body = nlohmann::json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.contains("body") || !body["body"].is_string())
    return textError(response, 422, "body is required");
  std::lock_guard lock(mu_);
  posted_[issue].push_back(body["body"].get<std::string>());
  response.status = 201;
  // The size is read after the push, so the first post on an issue gets id 900001. dump() escapes
  // the text again, which keeps quotes and line breaks valid in the JSON.
  response.body =
      fmt::format(R"({{"id":{},"body":{}}})", 900000 + posted_[issue].size(), body["body"].dump());
}

void FakeForgejoComments::listComments(const ServerRequest& request, ServerResponse& response) {
  // Starts at the epoch, so without "since" every written comment qualifies.
  std::chrono::sys_seconds since{};
  if (const std::string text = queryValue(request.query, "since"); !text.empty()) {
    auto parsed = parseRFC3339(text);
    if (!parsed) return textError(response, 422, "since: not an RFC 3339 time");
    since = parsed->utcSeconds;
  }
  const std::int64_t limit = std::max<std::int64_t>(1, numberOr(request.query, "limit", 50));
  const std::int64_t skip = (std::max<std::int64_t>(1, numberOr(request.query, "page", 1)) - 1) * limit;
  std::string list = "[";
  std::int64_t matched = 0;
  {
    std::lock_guard lock(mu_);
    ++listings_;
    for (const written& entry : comments_) {
      // Entries before "since" are not counted, because the first test short-circuits the
      // increment. With limit 2 and page 2, skip is 2: matches one and two are passed over, three
      // and four are listed, and the fifth raises matched to 5, above 4, which ends the loop.
      if (entry.at < since || matched++ < skip) continue;
      if (matched > skip + limit) break;
      if (list.size() > 1) list += ',';
      list += commentObject(entry.comment);
    }
  }
  response.body = list + "]";
}

}  // namespace korva::testing
