/*
 * Answers Loki range queries over HTTP from lines a test has stored. After the path and method
 * checks, a hang or a scripted answer takes precedence over the stored lines. Otherwise
 * QueryParser turns the LogQL text into matchers and filters, matches() and passes() select lines
 * inside the time window, and serve() sorts, cuts and groups them into JSON streams. The test and
 * the server's handler share their state under mu_, so a test can change the answers while a
 * client is querying.
 */
#include "support/fake_loki.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string_view>

namespace korva::testing {
namespace {

constexpr const char* kQueryRange = "/loki/api/v1/query_range";

struct Matcher {
  std::string label;
  std::string op;  // = != =~ !~
  std::string value;
};
struct LineFilter {
  std::string op;  // |= |~ != !~
  std::string value;
};
struct LogQuery {
  std::vector<Matcher> matchers;
  std::vector<LineFilter> filters;
};

// A small reader of LogQL stream selectors and line filters; an error is Loki's parse message.
class QueryParser {
 public:
  explicit QueryParser(std::string_view text) : text_(text) {}

  std::optional<LogQuery> parse(std::string& error) {
    LogQuery query;
    skipSpace();
    if (!take("{")) return fail(error, "{");
    // Accepts a trailing comma, since the loop looks for the closing brace again before it reads
    // another name. An empty selector {} leaves the loop at once and fails below at col 3.
    for (skipSpace(); !take("}"); skipSpace()) {
      Matcher m;
      m.label = name();
      if (m.label.empty()) return fail(error, "label name");
      skipSpace();
      // Longer operators come first: with = ahead of =~, the input pod=~"a.*" would match = and
      // leave ~ where quoted() expects a quotation mark. The empty check stops a later candidate
      // from being taken as a second operator.
      for (const char* op : {"=~", "!~", "!=", "="})
        if (m.op.empty() && take(op)) m.op = op;
      if (m.op.empty()) return fail(error, "matcher operator");
      skipSpace();
      if (!quoted(m.value)) return fail(error, "string");
      query.matchers.push_back(std::move(m));
      skipSpace();
      if (!take(",") && !(pos_ < text_.size() && text_[pos_] == '}')) return fail(error, ", or }");
    }
    if (query.matchers.empty()) return fail(error, "label matcher");
    for (skipSpace(); pos_ < text_.size(); skipSpace()) {
      LineFilter f;
      for (const char* op : {"|=", "|~", "!=", "!~"})
        if (f.op.empty() && take(op)) f.op = op;
      if (f.op.empty()) return fail(error, "line filter");
      skipSpace();
      if (!quoted(f.value)) return fail(error, "string");
      query.filters.push_back(std::move(f));
    }
    return query;
  }

 private:
  std::optional<LogQuery> fail(std::string& error, std::string_view expected) {
    error = "parse error at line 1, col " + std::to_string(pos_ + 1) +
            ": syntax error: unexpected input, expecting " + std::string(expected);
    return std::nullopt;
  }
  void skipSpace() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t')) ++pos_;
  }
  bool take(std::string_view word) {
    // pos_ never exceeds the text's size, so substr() cannot throw; at the end it yields an empty
    // view. A failed match consumes nothing, which lets callers try one operator after another.
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }
  std::string name() {
    size_t begin = pos_;
    while (pos_ < text_.size() &&
           (std::isalnum(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '_'))
      ++pos_;
    return std::string(text_.substr(begin, pos_ - begin));
  }
  // A Go-quoted string.
  bool quoted(std::string& out) {
    // Appends to out, so callers pass an empty string. The result is false for a missing opening
    // quote, an unterminated string, a trailing backslash or an escape outside the five below.
    if (!take("\"")) return false;
    while (pos_ < text_.size() && text_[pos_] != '"') {
      char c = text_[pos_++];
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= text_.size()) return false;
      char escaped = text_[pos_++];
      switch (escaped) {
        case 'n':
          out += '\n';
          break;
        case 't':
          out += '\t';
          break;
        case 'r':
          out += '\r';
          break;
        case '\\':
          out += '\\';
          break;
        case '"':
          out += '"';
          break;
        default:
          return false;
      }
    }
    return take("\"");
  }

  std::string_view text_;
  size_t pos_ = 0;
};

bool matches(const Matcher& m, const LokiLabels& labels) {
  auto it = labels.find(m.label);
  // A label the line lacks compares as an empty string, so {app!="web"} also selects lines without
  // app.
  std::string value = it == labels.end() ? "" : it->second;
  if (m.op == "=") return value == m.value;
  if (m.op == "!=") return value != m.value;
  // regex_match must cover the whole value: kube does not match kube-slot-1-0, but kube.* does.
  // Line filters in passes() use regex_search, where a hit anywhere in the line is enough.
  bool found = std::regex_match(value, std::regex(m.value));
  return m.op == "=~" ? found : !found;
}

bool passes(const LineFilter& f, const std::string& line) {
  if (f.op == "|=") return line.find(f.value) != std::string::npos;
  if (f.op == "!=") return line.find(f.value) == std::string::npos;
  bool found = std::regex_search(line, std::regex(f.value));
  return f.op == "|~" ? found : !found;
}

std::string param(const ServerRequest& request, const std::string& name) {
  for (const auto& [key, value] : request.query)
    if (key == name) return value;
  return "";
}

std::int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void badRequest(ServerResponse& response, const std::string& message) { textError(response, 400, message); }

}  // namespace

FakeLoki::FakeLoki() {
  server_.setHandler(
      [this](const ServerRequest& request, ServerResponse& response) { serve(request, response); });
}

// Sets closing_ under mu_ so that a handler waiting in serve() sees it and returns. server_ is
// declared last and so destroyed first, right after this body, while the mutex and the lines still
// exist.
FakeLoki::~FakeLoki() {
  std::lock_guard lock(mu_);
  closing_ = true;
  released_.notify_all();
}

void FakeLoki::push(LokiLabels labels, std::int64_t tsNano, std::string line) {
  std::lock_guard lock(mu_);
  lines_.push_back({std::move(labels), tsNano, std::move(line)});
}

void FakeLoki::answerNext(std::vector<FakeResponse> responses) {
  std::lock_guard lock(mu_);
  scripted_.insert(scripted_.end(), responses.begin(), responses.end());
}

void FakeLoki::hang() {
  std::lock_guard lock(mu_);
  hanging_ = true;
}

std::vector<RecordedRequest> FakeLoki::queries() const { return server_.requestsTo("GET", kQueryRange); }

void FakeLoki::limitAnswerBytes(size_t bytes) {
  std::lock_guard lock(mu_);
  maxAnswerBytes_ = bytes;
}

void FakeLoki::serve(const ServerRequest& request, ServerResponse& response) {
  if (request.path != kQueryRange) return textError(response, 404, "404 page not found");
  if (request.method != "GET" && request.method != "POST")
    return textError(response, 405, "method not allowed");
  std::unique_lock lock(mu_);
  if (hanging_) {
    released_.wait(lock, [&] { return closing_; });
    return;
  }
  // Checked before the query is parsed, so even a query that would not parse uses up a scripted
  // answer; a wrong path or method does not.
  if (!scripted_.empty()) {
    FakeResponse answer = std::move(scripted_.front());
    scripted_.pop_front();
    response.status = answer.status;
    response.headers = answer.headers;
    response.body = answer.body;
    return;
  }

  std::string error;
  auto query = QueryParser(param(request, "query")).parse(error);
  if (!query) return badRequest(response, error);
  std::int64_t end = param(request, "end").empty() ? nowNanos() : std::stoll(param(request, "end"));
  // The default start is one hour before end, not before now, so end has to be resolved first.
  std::int64_t start =
      param(request, "start").empty() ? end - 3'600'000'000'000 : std::stoll(param(request, "start"));
  if (end <= start) return badRequest(response, "end timestamp must not be before or equal to start time");
  size_t limit = param(request, "limit").empty() ? 100 : std::stoul(param(request, "limit"));
  bool forward = param(request, "direction") == "forward";

  std::vector<const Line*> selected;
  for (const auto& line : lines_) {
    if (line.tsNano < start || line.tsNano >= end) continue;
    if (!std::ranges::all_of(query->matchers, [&](const Matcher& m) { return matches(m, line.labels); }))
      continue;
    if (!std::ranges::all_of(query->filters, [&](const LineFilter& f) { return passes(f, line.text); }))
      continue;
    selected.push_back(&line);
  }
  // Sorting precedes the cut so that limit keeps the right end: for times 1, 2, 3 and limit 2,
  // forward gives 1, 2 and backward 3, 2. A stable sort leaves lines with equal times in push
  // order in both directions.
  std::ranges::stable_sort(selected, [&](const Line* a, const Line* b) {
    return forward ? a->tsNano < b->tsNano : a->tsNano > b->tsNano;
  });
  if (selected.size() > limit) selected.resize(limit);

  // One stream per label set, in the order the label sets first appear; values in query direction.
  auto result = nlohmann::json::array();
  std::map<LokiLabels, size_t> streamIndex;
  for (const Line* line : selected) {
    // Maps a label set to its stream's index in result: for label sets A, B, A the third line
    // joins stream 0.
    auto [it, added] = streamIndex.try_emplace(line->labels, result.size());
    if (added) result.push_back({{"stream", line->labels}, {"values", nlohmann::json::array()}});
    result[it->second]["values"].push_back({std::to_string(line->tsNano), line->text});
  }
  nlohmann::json answer = {
      {"status", "success"},
      {"data",
       {{"resultType", "streams"},
        {"result", result},
        {"stats",
         {{"summary", {{"bytesProcessedPerSecond", 0}, {"totalEntriesReturned", selected.size()}}}}}}}};
  std::string body = answer.dump();
  // Measures the whole serialized answer after limit was applied, so a smaller limit can bring a
  // query back under the bound. A body of exactly the bound passes.
  if (maxAnswerBytes_ > 0 && body.size() > maxAnswerBytes_)
    return textError(response, 500,
                     fmt::format("rpc error: code = ResourceExhausted desc = grpc: received message larger "
                                 "than max ({} vs. {})",
                                 body.size(), maxAnswerBytes_));
  response.status = 200;
  response.headers = HttpHeaders{{"Content-Type", "application/json"}};
  response.body = std::move(body);
}

}  // namespace korva::testing
