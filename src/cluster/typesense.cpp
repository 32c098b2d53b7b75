/*
 * Runs one document search against a Typesense server and turns the JSON answer into typed hits.
 * The request is a GET with the search values in the query string and the key in a header. A
 * transport failure, another status than 200, undecodable JSON and a document of the wrong type
 * each end the search with an error.
 */
#include "cluster/typesense.h"

#include "base/strings.h"
#include "cluster/service_client.h"
#include "net/http_client.h"
#include "net/url.h"

namespace korva::cluster {

// Document is kept as raw JSON of whatever type arrives; typesenseSearch checks the type
// afterwards.
void readJson(json::Reader& reader, typesenseHit& out) { reader.field("document", out.Document); }

void readJson(json::Reader& reader, typesenseSearchResult& out) {
  reader.field("hits", out.Hits).field("found", out.Found);
}

Result<std::string> resolveTypesenseToken(const Environment& env) {
  return tokenFromEnvironmentOrFile(
      env, "TYPESENSE_API_KEY", ".config/korva/typesense-token",
      "no Typesense token found; set TYPESENSE_API_KEY or write token to ~/.config/korva/typesense-token");
}

Result<typesenseSearchResult> typesenseSearch(const Environment& env, const std::string& baseUrl,
                                              const std::string& token, const std::string& collection,
                                              const std::string& query, int perPage,
                                              const std::string& queryBy) {
  std::string url =
      fmt::format("{}/collections/{}/documents/search?{}", baseUrl, collection,
                  encodeQuery({{"per_page", std::to_string(perPage)}, {"q", query}, {"query_by", queryBy}}));
  // Parses the URL just to reject a malformed base address before a client is set up; the request
  // itself uses the string.
  if (auto parsed = parseUrl(url); !parsed) return fail(parsed.error());
  HttpClient client(env, {.timeout = kTypesenseRequestLimit});
  auto response =
      client.send({.method = "GET", .url = url, .headers = HttpHeaders{{"X-Typesense-Api-Key", token}}});
  if (!response) return fail(response.error());
  // Other success codes such as 204 are errors too. The trimmed body goes into the message, as it
  // can hold the server's reason.
  if (response->status != 200)
    return failf("Typesense returned HTTP {}: {}", response->status, trimSpace(response->body));
  typesenseSearchResult result;
  if (auto status = json::decode(response->body, result); !status)
    return fail(wrapf(status.error(), "parsing response"));
  // One bad hit fails the whole search: a document of 5 is reported as "number". Null passes, so
  // callers must expect hits without a document.
  for (const auto& hit : result.Hits)
    if (!hit.Document.is_object() && !hit.Document.is_null())
      return failf("parsing response: json: cannot unmarshal {} into field \"hits.document\" of type object",
                   hit.Document.type_name());
  return result;
}

}  // namespace korva::cluster
