// The document search of Typesense's HTTP API and the API key lookup.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/environment.h"
#include "base/error.h"
#include "base/json.h"

namespace korva::cluster {

inline constexpr std::chrono::seconds kTypesenseRequestLimit{15};

struct typesenseHit {
  nlohmann::ordered_json Document;  // an object, or null when the hit carried none
};
void readJson(json::Reader& reader, typesenseHit& out);

struct typesenseSearchResult {
  std::vector<typesenseHit> Hits;
  std::int64_t Found = 0;  // all matching documents, possibly more than the hits
};
void readJson(json::Reader& reader, typesenseSearchResult& out);

// TYPESENSE_API_KEY, else ~/.config/korva/typesense-token.
Result<std::string> resolveTypesenseToken(const Environment& env);

// GET <base>/collections/<collection>/documents/search?per_page=…&q=…&query_by=…; only status 200 is a
// result.
Result<typesenseSearchResult> typesenseSearch(const Environment& env, const std::string& baseUrl,
                                              const std::string& token, const std::string& collection,
                                              const std::string& query, int perPage,
                                              const std::string& queryBy);

}  // namespace korva::cluster
