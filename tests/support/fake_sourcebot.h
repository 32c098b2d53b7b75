// A stand-in Sourcebot over HTTPS (the test CA) with its public API's shapes: GET /api/repos answers
// the list of indexed repositories; POST /api/search runs a small Zoekt stand-in over the files the
// test adds: a file matches when one of its chunks contains the query (letter case ignored), at most
// "matches" chunks are kept per file and at most "maxFileCount" files are returned, and
// "isSearchExhaustive" is false when files were left out. A missing or wrong X-Sourcebot-Api-Key gets
// 401 with Sourcebot's service-error body.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/fake_http_server.h"

namespace korva::testing {

struct SourcebotChunkFixture {
  std::string content;
  std::int64_t startLine = 1;
  std::vector<std::int64_t> matchLines;  // start lines of the match ranges; none: no ranges
};

struct SourcebotFileFixture {
  std::string path;
  std::string repository;
  std::string language;
  std::string webUrl;
  std::vector<SourcebotChunkFixture> chunks;
};

struct SourcebotRepoFixture {
  std::string name;
  std::string webUrl;
};

class FakeSourcebot {
 public:
  static constexpr const char* kApiKey = "sourcebot-key";

  FakeSourcebot();

  // "127.0.0.1:<port>": the value for --host.
  std::string host() const { return "127.0.0.1:" + std::to_string(server_.port()); }
  // SSL_CERT_FILE trusting the fake's certificate and SOURCEBOT_TOKEN.
  std::map<std::string, std::string> clientEnv() const;

  void addRepo(SourcebotRepoFixture repo);
  void addFile(SourcebotFileFixture file);
  // The "duration" the search statistics report, in nanoseconds.
  void setDuration(std::int64_t nanos);

  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  FakeHttpServer& server() { return server_; }

 private:
  void serve(const ServerRequest& request, ServerResponse& response);

  mutable std::mutex mu_;
  std::vector<SourcebotRepoFixture> repos_;  // guarded by mu_
  std::vector<SourcebotFileFixture> files_;  // guarded by mu_
  std::int64_t duration_ = 0;                // guarded by mu_
  FakeHttpServer server_{FakeHttpServer::Scheme::https};
};

}  // namespace korva::testing
