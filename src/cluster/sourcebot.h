// Sourcebot's HTTP API: the indexed repositories and the Zoekt code search, with the API key lookup.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/environment.h"
#include "base/error.h"
#include "base/json.h"

namespace korva::cluster {

inline constexpr std::chrono::seconds kSourcebotRequestLimit{15};

struct sourcebotRepo {
  std::int64_t RepoID = 0;
  std::string RepoName;
  std::string RepoDisplayName;
  std::string CodeHostType;
  std::string WebURL;
  std::string IndexedAt;
};
void readJson(json::Reader& reader, sourcebotRepo& out);

// A limit of 0 stands for "not set", and sourcebotSearch sends the limits that are not zero. With
// Matches 50 and the other two left at 0, the request carries the query and one limit.
struct sourcebotSearchRequest {
  std::string Query;
  int Matches = 0;
  int ContextLines = 0;
  int MaxFileCount = 0;
};
nlohmann::ordered_json toJson(const sourcebotSearchRequest& in);

struct sourcebotLocation {
  std::int64_t LineNumber = 0;
};
void readJson(json::Reader& reader, sourcebotLocation& out);

// Keeps where a match starts and not where it ends, so a user of it can point to the first line of
// a match but can't tell how many lines it covers.
struct sourcebotRange {
  sourcebotLocation Start;
};
void readJson(json::Reader& reader, sourcebotRange& out);

struct sourcebotChunk {
  std::string Content;
  sourcebotLocation ContentStart;
  std::vector<sourcebotRange> MatchRanges;
};
void readJson(json::Reader& reader, sourcebotChunk& out);

struct sourcebotFileName {
  std::string Text;
};
void readJson(json::Reader& reader, sourcebotFileName& out);

struct sourcebotFile {
  sourcebotFileName FileName;
  std::string Repository;
  std::string Language;
  std::string WebURL;
  std::vector<std::string> Branches;
  std::vector<sourcebotChunk> Chunks;
};
void readJson(json::Reader& reader, sourcebotFile& out);

struct sourcebotStats {
  std::int64_t TotalMatchCount = 0;
  std::int64_t ActualMatchCount = 0;
  std::int64_t FileCount = 0;
  // A value of 1500000 is 1.5 milliseconds.
  std::int64_t Duration = 0;  // nanoseconds
};
void readJson(json::Reader& reader, sourcebotStats& out);

struct sourcebotSearchResponse {
  std::vector<sourcebotFile> Files;
  // Starts as false, so a response object that was not filled in counts as possibly incomplete.
  bool IsSearchExhaustive = false;
  sourcebotStats Stats;
};
void readJson(json::Reader& reader, sourcebotSearchResponse& out);

// SOURCEBOT_TOKEN, else ~/.config/korva/sourcebot-token.
Result<std::string> resolveSourcebotToken(const Environment& env);

// GET <base>/api/repos.
Result<std::vector<sourcebotRepo>> sourcebotListRepos(const Environment& env, const std::string& baseUrl,
                                                      const std::string& token);

// POST <base>/api/search with the query and the non-zero limits.
Result<sourcebotSearchResponse> sourcebotSearch(const Environment& env, const std::string& baseUrl,
                                                const std::string& token, const std::string& query,
                                                int matches, int contextLines, int maxFileCount);

}  // namespace korva::cluster
