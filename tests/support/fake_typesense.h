// A stand-in Typesense serving GET /collections/<name>/documents/search from documents the test adds,
// in Typesense's answer shape: "found" counts every matching document, "hits" holds the first
// per_page of them as {"document": …, "highlights": …, "text_match": …}. A document matches when one
// of the query_by fields contains q (letter case ignored); q "*" matches all. Errors are Typesense's:
// 401 without the right X-Typesense-Api-Key, 404 for a collection it does not hold, 400 without
// query_by, each with a {"message": …} body.
#pragma once

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/fake_http_server.h"

namespace korva::testing {

class FakeTypesense {
 public:
  static constexpr const char* kApiKey = "typesense-key";

  FakeTypesense();

  // "http://127.0.0.1:<port>" and "127.0.0.1:<port>" (the --host form).
  std::string url() const { return server_.url(); }
  std::string hostPort() const;

  // Creates the collection when needed and adds the documents to it.
  void add(const std::string& collection, std::vector<nlohmann::json> documents);
  // Answers every search of the collection with this answer instead.
  void answer(const std::string& collection, FakeResponse response);

  // The search requests so far, in order.
  std::vector<RecordedRequest> searches() const { return server_.requests(); }

 private:
  void serve(const ServerRequest& request, ServerResponse& response);

  mutable std::mutex mu_;
  std::map<std::string, std::vector<nlohmann::json>> collections_;  // guarded by mu_
  FakeHttpServer server_;
};

}  // namespace korva::testing
