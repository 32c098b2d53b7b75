/*
 * Answers document searches from collections held in memory, by substring match instead of a real
 * index. Tests fill collections with add(), and the server's handler passes requests to serve(),
 * which checks key, path, collection and query_by in that order before it searches. A test that
 * needs a particular reply can script one for a collection's search path.
 */
#include "support/fake_typesense.h"

#include <algorithm>
#include <cctype>

namespace korva::testing {
namespace {

std::string lower(std::string text) {
  // Takes unsigned char because std::tolower is undefined for the negative values a plain char can
  // hold.
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string param(const ServerRequest& request, const std::string& name) {
  // The first value wins when a name is repeated. An absent parameter and an empty one look the
  // same to the caller.
  for (const auto& [key, value] : request.query)
    if (key == name) return value;
  return "";
}

void message(ServerResponse& response, int status, const std::string& text) {
  response.status = status;
  response.headers = HttpHeaders{{"Content-Type", "application/json; charset=utf-8"}};
  response.body = nlohmann::json{{"message", text}}.dump();
}

bool matches(const nlohmann::json& document, const std::vector<std::string>& fields, const std::string& q) {
  // The wildcard accepts a document even if it has none of the queried fields.
  if (q == "*") return true;
  return std::ranges::any_of(fields, [&](const std::string& field) {
    auto it = document.find(field);
    // A field that is missing or not a string simply does not match, so numbers and arrays are
    // never searched.
    return it != document.end() && it->is_string() &&
           lower(it->get<std::string>()).find(lower(q)) != std::string::npos;
  });
}

}  // namespace

FakeTypesense::FakeTypesense() {
  server_.setHandler(
      [this](const ServerRequest& request, ServerResponse& response) { serve(request, response); });
}

std::string FakeTypesense::hostPort() const { return "127.0.0.1:" + std::to_string(server_.port()); }

void FakeTypesense::add(const std::string& collection, std::vector<nlohmann::json> documents) {
  std::lock_guard lock(mu_);
  // Creates the collection if needed, even for an empty document list; a search then finds nothing
  // instead of getting 404.
  auto& stored = collections_[collection];
  stored.insert(stored.end(), documents.begin(), documents.end());
}

void FakeTypesense::answer(const std::string& collection, FakeResponse response) {
  server_.on("GET", "/collections/" + collection + "/documents/search", std::move(response));
}

void FakeTypesense::serve(const ServerRequest& request, ServerResponse& response) {
  if (request.headers.get("X-Typesense-Api-Key") != kApiKey)
    return message(response, 401, "Forbidden - a valid `x-typesense-api-key` header must be sent.");
  const std::string prefix = "/collections/";
  const std::string suffix = "/documents/search";
  if (request.method != "GET" || !request.path.starts_with(prefix) || !request.path.ends_with(suffix))
    return message(response, 404, "Not Found");
  // What lies between prefix and suffix: "/collections/notes/documents/search" has 35 characters,
  // and 35 - 13 - 17 leaves the 5 of "notes".
  std::string name = request.path.substr(prefix.size(), request.path.size() - prefix.size() - suffix.size());
  std::lock_guard lock(mu_);
  auto collection = collections_.find(name);
  if (collection == collections_.end()) return message(response, 404, "Not found.");
  std::string queryBy = param(request, "query_by");
  if (queryBy.empty()) return message(response, 400, "Parameter `query_by` is required.");
  std::vector<std::string> fields;
  for (size_t begin = 0; begin <= queryBy.size();) {
    // A missing comma gives npos, which min() cuts to the end of the text. For "title,body" the
    // first round takes "title" and moves to 6, the second takes "body" and moves to 11, past the
    // size of 10, which ends the loop.
    size_t comma = std::min(queryBy.find(',', begin), queryBy.size());
    fields.push_back(queryBy.substr(begin, comma - begin));
    begin = comma + 1;
  }
  size_t perPage = param(request, "per_page").empty() ? 10 : std::stoul(param(request, "per_page"));

  auto hits = nlohmann::json::array();
  size_t found = 0;
  for (const auto& document : collection->second) {
    if (!matches(document, fields, param(request, "q"))) continue;
    // Counts every match but keeps only the first perPage of them: three matches with per_page=2
    // report found 3 and return two hits. Hits stay in insertion order, as all get the same
    // text_match.
    if (found++ < perPage)
      hits.push_back({{"document", document},
                      {"highlights", nlohmann::json::array()},
                      {"text_match", 578730123365711993LL}});
  }
  // The page is fixed at 1, and a requested page number is not read.
  nlohmann::json answer = {
      {"facet_counts", nlohmann::json::array()},
      {"found", found},
      {"hits", hits},
      {"out_of", collection->second.size()},
      {"page", 1},
      {"request_params", {{"collection_name", name}, {"per_page", perPage}, {"q", param(request, "q")}}},
      {"search_cutoff", false},
      {"search_time_ms", 1}};
  response.status = 200;
  response.headers = HttpHeaders{{"Content-Type", "application/json; charset=utf-8"}};
  response.body = answer.dump();
}

}  // namespace korva::testing
