// A stand-in Forgejo over HTTPS: a thin layer over FakeHttpServer that scripts answers under "/api/v1/"
// and builds answer bodies in the shapes Forgejo's API writes, fields korva never reads included.
//
//   FakeForgejo forge;
//   forge.on("GET", "repos/team/tool/issues/7", jsonResponse(200, issueJson({.number = 7, .title =
//   "Crash"}))); runKorva({"issue", "view", "team/tool", "7", "--host", forge.host()}, forge.clientEnv());
//   forge.requests()[0].headers.get("Authorization");  // "token forgejo-token"
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/environment.h"
#include "support/fake_http_server.h"

namespace korva::testing {

class FakeForgejo {
 public:
  static constexpr const char* kToken = "forgejo-token";

  FakeForgejo();

  // "127.0.0.1:<port>": the value for --host.
  std::string host() const;
  // What a client needs: SSL_CERT_FILE trusting the fake's certificate, and FORGEJO_TOKEN.
  std::map<std::string, std::string> clientEnv() const;
  MapEnvironment clientEnvironment() const;

  // Answers method on "/api/v1/" + apiPath (a path without query) with the responses in turn.
  void on(std::string method, std::string_view apiPath, std::vector<FakeResponse> responses);
  void on(std::string method, std::string_view apiPath, FakeResponse response) {
    on(std::move(method), apiPath, std::vector<FakeResponse>{std::move(response)});
  }

  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  FakeHttpServer& server() { return server_; }

 private:
  FakeHttpServer server_;
};

// Bodies in Forgejo's shapes. Time stamps are RFC 3339 texts as Forgejo writes them (in the server's zone).
struct IssueFixture {
  std::int64_t number = 1;
  std::string title;
  std::string state = "open";
  std::string body;
  std::string author = "alice";
  std::string createdAt = "2024-05-01T09:30:00+02:00";
  std::string htmlUrl;  // default: https://forge.example/team/tool/issues/<number>
};
std::string issueJson(const IssueFixture& issue);

struct PullFixture {
  std::int64_t number = 1;
  std::string title;
  std::string state = "open";
  std::string body;
  std::string author = "alice";
  std::string head = "feature";
  std::string base = "main";
  std::string createdAt = "2024-05-01T09:30:00+02:00";
  std::string htmlUrl;  // default: https://forge.example/team/tool/pulls/<number>
};
std::string pullJson(const PullFixture& pull);

struct CommentFixture {
  std::int64_t id = 1;
  std::string body;
  std::string author = "bob";
  std::string createdAt = "2024-05-02T17:05:00+02:00";
};
std::string commentJson(const CommentFixture& comment);

// The bodies joined into one JSON array.
std::string jsonArray(const std::vector<std::string>& items);

}  // namespace korva::testing
