/*
 * Talks to Sourcebot's HTTP API to list repositories and to search code. Both requests go through
 * one template that adds the key, checks the status and decodes the JSON body into the caller's
 * type. The readJson and toJson overloads map the API's field names to the structs, and nested
 * structs are read by their own overloads.
 */
#include "cluster/sourcebot.h"

#include "base/strings.h"
#include "cluster/service_client.h"
#include "net/http_client.h"

namespace korva::cluster {

namespace {

// Sends the request and decodes a status below 300 into `out`.
template <class T>
Status call(const Environment& env, HttpRequest request, const std::string& token, T& out) {
  // Added here for every request, so callers pass the token and never set the header themselves.
  request.headers.set("X-Sourcebot-Api-Key", token);
  HttpClient client(env, {.timeout = kSourcebotRequestLimit});
  auto response = client.send(request);
  if (!response) return fail(response.error());
  // A redirect status that reaches this point counts as a failure too. The body goes into the
  // message, since it may hold the server's own explanation.
  if (response->status >= 300)
    return failf("Sourcebot returned HTTP {}: {}", response->status, trimSpace(response->body));
  if (auto status = json::decode(response->body, out); !status)
    return fail(wrapf(status.error(), "parsing response"));
  return {};
}

}  // namespace

void readJson(json::Reader& reader, sourcebotRepo& out) {
  reader.field("repoId", out.RepoID)
      .field("repoName", out.RepoName)
      .field("repoDisplayName", out.RepoDisplayName)
      .field("codeHostType", out.CodeHostType)
      .field("webUrl", out.WebURL)
      .field("indexedAt", out.IndexedAt);
}

// The query is written with field, while the three numbers go through omitEmpty, so how a zero is
// sent is decided there.
nlohmann::ordered_json toJson(const sourcebotSearchRequest& in) {
  return json::Object()
      .field("query", in.Query)
      .omitEmpty("matches", in.Matches)
      .omitEmpty("contextLines", in.ContextLines)
      .omitEmpty("maxFileCount", in.MaxFileCount)
      .build();
}

void readJson(json::Reader& reader, sourcebotLocation& out) { reader.field("lineNumber", out.LineNumber); }

// Only the start of a range is kept, and of a location only its line number, so a match is known
// by the line it begins on.
void readJson(json::Reader& reader, sourcebotRange& out) { reader.field("start", out.Start); }

void readJson(json::Reader& reader, sourcebotChunk& out) {
  reader.field("content", out.Content)
      .field("contentStart", out.ContentStart)
      .field("matchRanges", out.MatchRanges);
}

void readJson(json::Reader& reader, sourcebotFileName& out) { reader.field("text", out.Text); }

void readJson(json::Reader& reader, sourcebotFile& out) {
  reader.field("fileName", out.FileName)
      .field("repository", out.Repository)
      .field("language", out.Language)
      .field("webUrl", out.WebURL)
      .field("branches", out.Branches)
      .field("chunks", out.Chunks);
}

void readJson(json::Reader& reader, sourcebotStats& out) {
  reader.field("totalMatchCount", out.TotalMatchCount)
      .field("actualMatchCount", out.ActualMatchCount)
      .field("fileCount", out.FileCount)
      .field("duration", out.Duration);
}

void readJson(json::Reader& reader, sourcebotSearchResponse& out) {
  reader.field("files", out.Files)
      .field("isSearchExhaustive", out.IsSearchExhaustive)
      .field("stats", out.Stats);
}

Result<std::string> resolveSourcebotToken(const Environment& env) {
  return tokenFromEnvironmentOrFile(
      env, "SOURCEBOT_TOKEN", ".config/korva/sourcebot-token",
      "no Sourcebot token found; set SOURCEBOT_TOKEN or write token to ~/.config/korva/sourcebot-token");
}

Result<std::vector<sourcebotRepo>> sourcebotListRepos(const Environment& env, const std::string& baseUrl,
                                                      const std::string& token) {
  std::vector<sourcebotRepo> repos;
  // The path is appended as it stands: a base address ending in "/" would give "//api/repos".
  if (auto status = call(env, {.method = "GET", .url = baseUrl + "/api/repos"}, token, repos); !status)
    return fail(status.error());
  return repos;
}

Result<sourcebotSearchResponse> sourcebotSearch(const Environment& env, const std::string& baseUrl,
                                                const std::string& token, const std::string& query,
                                                int matches, int contextLines, int maxFileCount) {
  // Filled by position, and the last three are all of type int, so a swapped pair would still
  // compile and send the wrong limits. The order has to follow the struct's members.
  sourcebotSearchRequest request{query, matches, contextLines, maxFileCount};
  HttpRequest post{.method = "POST",
                   .url = baseUrl + "/api/search",
                   .headers = HttpHeaders{{"Content-Type", "application/json"}},
                   .body = json::encode(toJson(request))};
  sourcebotSearchResponse response;
  // The response is returned only after a successful decode; on failure whatever was read into it
  // is dropped.
  if (auto status = call(env, std::move(post), token, response); !status) return fail(status.error());
  return response;
}

}  // namespace korva::cluster
