/*
 * Answers repository listings and code searches over HTTPS from fixtures kept in memory. Tests add
 * repositories and files at any time; the server's handler passes each request to serve(), which
 * checks the API key, then reads the fixtures under the same mutex the setters take. A search
 * filters chunks, then files, and builds the result list and its statistics in one pass, so the
 * two agree.
 */
#include "support/fake_sourcebot.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "support/test_ca.h"

namespace korva::testing {
namespace {

std::string lower(std::string text) {
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
  // plain char holding a non-ASCII byte can have.
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

void serviceError(ServerResponse& response, int status, const std::string& code, const std::string& message) {
  response.status = status;
  response.headers = HttpHeaders{{"Content-Type", "application/json"}};
  response.body = nlohmann::json{{"statusCode", status}, {"errorCode", code}, {"message", message}}.dump();
}

// Only the line number varies; the byte offset and column are fixed, so tests should not draw
// conclusions from them.
nlohmann::json location(std::int64_t line) {
  return {{"byteOffset", 0}, {"lineNumber", line}, {"column", 1}};
}

nlohmann::json chunkJson(const SourcebotChunkFixture& chunk) {
  auto ranges = nlohmann::json::array();
  // Start and end are the same position, so each range marks a line and not the extent of the
  // matched text. These lines come from the fixture and are not worked out from the query.
  for (auto line : chunk.matchLines) ranges.push_back({{"start", location(line)}, {"end", location(line)}});
  return {{"content", chunk.content},
          {"matchRanges", ranges},
          {"contentStart", location(chunk.startLine)},
          {"symbols", nlohmann::json::array()}};
}

void ok(ServerResponse& response, const nlohmann::json& body) {
  response.status = 200;
  response.headers = HttpHeaders{{"Content-Type", "application/json"}};
  response.body = body.dump();
}

}  // namespace

FakeSourcebot::FakeSourcebot() {
  // The handler keeps a pointer to this object. server_ is declared last in the class and so is
  // destroyed first, before the mutex and the fixtures that the handler uses.
  server_.setHandler(
      [this](const ServerRequest& request, ServerResponse& response) { serve(request, response); });
}

std::map<std::string, std::string> FakeSourcebot::clientEnv() const {
  return {{"SSL_CERT_FILE", TestCa::get().caFile()}, {"SOURCEBOT_TOKEN", kApiKey}};
}

void FakeSourcebot::addRepo(SourcebotRepoFixture repo) {
  std::lock_guard lock(mu_);
  repos_.push_back(std::move(repo));
}

void FakeSourcebot::addFile(SourcebotFileFixture file) {
  std::lock_guard lock(mu_);
  files_.push_back(std::move(file));
}

void FakeSourcebot::setDuration(std::int64_t nanos) {
  std::lock_guard lock(mu_);
  duration_ = nanos;
}

void FakeSourcebot::serve(const ServerRequest& request, ServerResponse& response) {
  // Comes before routing, so a request without the right key gets 401 even for an unknown path.
  if (request.headers.get("X-Sourcebot-Api-Key") != kApiKey)
    return serviceError(response, 401, "NOT_AUTHENTICATED", "Not authenticated");
  std::lock_guard lock(mu_);
  if (request.path == "/api/repos" && request.method == "GET") {
    auto list = nlohmann::json::array();
    // Repository IDs follow the order of addRepo calls and start at 1.
    for (size_t i = 0; i < repos_.size(); ++i)
      list.push_back({{"codeHostType", "gitea"},
                      {"repoId", i + 1},
                      {"repoName", repos_[i].name},
                      {"repoDisplayName", repos_[i].name},
                      {"webUrl", repos_[i].webUrl},
                      {"indexedAt", "2024-05-01T09:30:00.000Z"}});
    return ok(response, list);
  }
  if (request.path != "/api/search" || request.method != "POST")
    return textError(response, 404, "404 page not found");

  // With exceptions off, malformed JSON yields a discarded value, which fails the is_object() test
  // below and ends in the same 400 as a missing query.
  auto body = nlohmann::json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.contains("query") || !body["query"].is_string())
    return serviceError(response, 400, "INVALID_REQUEST_BODY", "Invalid request body");
  std::string query = lower(body["query"].get<std::string>());
  // An absent limit reads as 0, which the loop below treats as "no limit".
  auto limit = [&](const char* key) { return body.contains(key) ? body[key].get<std::int64_t>() : 0; };
  std::int64_t matches = limit("matches"), maxFiles = limit("maxFileCount");

  auto files = nlohmann::json::array();
  std::int64_t fileCount = 0, totalMatches = 0, shownMatches = 0;
  for (const auto& file : files_) {
    auto chunks = nlohmann::json::array();
    std::int64_t fileMatches = 0;
    for (const auto& chunk : file.chunks) {
      // Plain substring search, with no query syntax. An empty query is found in every chunk.
      if (lower(chunk.content).find(query) == std::string::npos) continue;
      // Counted before the cap is applied: with three matching chunks and "matches" at 2,
      // fileMatches is 3 while chunks holds 2.
      ++fileMatches;
      if (matches == 0 || static_cast<std::int64_t>(chunks.size()) < matches)
        chunks.push_back(chunkJson(chunk));
    }
    if (fileMatches == 0) continue;
    ++fileCount;
    totalMatches += fileMatches;
    // Must stay below the two totals above, so that files left out are still counted. With two
    // matching files and "maxFileCount" at 1, fileCount is 2 but files holds 1, and that
    // difference makes isSearchExhaustive false.
    if (maxFiles != 0 && static_cast<std::int64_t>(files.size()) >= maxFiles) continue;
    shownMatches += static_cast<std::int64_t>(chunks.size());
    nlohmann::json entry = {{"fileName", {{"text", file.path}, {"matchRanges", nlohmann::json::array()}}},
                            {"repository", file.repository},
                            {"repositoryId", 1},
                            {"language", file.language},
                            {"chunks", chunks},
                            {"branches", {"HEAD"}}};
    // Without a URL the key is left out altogether, which lets a test cover a result that has no
    // link.
    if (!file.webUrl.empty()) entry["webUrl"] = file.webUrl;
    files.push_back(entry);
  }
  // actualMatchCount covers the chunks returned, totalMatchCount all that matched, including those
  // dropped by either limit.
  nlohmann::json stats = {{"actualMatchCount", shownMatches},
                          {"totalMatchCount", totalMatches},
                          {"duration", duration_},
                          {"fileCount", fileCount},
                          {"filesSkipped", 0},
                          {"contentBytesLoaded", 0},
                          {"indexBytesLoaded", 0},
                          {"crashes", 0},
                          {"shardFilesConsidered", 0},
                          {"filesConsidered", fileCount},
                          {"filesLoaded", fileCount},
                          {"shardsScanned", 1},
                          {"shardsSkipped", 0},
                          {"shardsSkippedFilter", 0},
                          {"ngramMatches", totalMatches},
                          {"ngramLookups", 1},
                          {"wait", 0},
                          {"matchTreeConstruction", 0},
                          {"matchTreeSearch", 0},
                          {"regexpsConsidered", 0},
                          {"flushReason", 0}};
  // Exhaustiveness compares files only; chunks dropped within a file do not change it.
  ok(response, {{"stats", stats},
                {"files", files},
                {"repositoryInfo", nlohmann::json::array()},
                {"isBranchFilteringEnabled", false},
                {"isSearchExhaustive", static_cast<std::int64_t>(files.size()) == fileCount}});
}

}  // namespace korva::testing
