// A stand-in Loki serving GET /loki/api/v1/query_range from lines pushed by the test, the way Loki
// answers it: the stream selector ({label="v", label=~"re", …}) and an optional |~ or |= line filter,
// start inclusive and end exclusive in nanoseconds, `limit` lines taken from the oldest (forward) or
// newest (backward, the default) end, grouped into one stream per label set. A query that does not
// parse gets 400 with Loki's plain-text error.
//
//   FakeLoki loki;
//   loki.push({{"namespace", "agents"}, {"pod", "kube-slot-1-0"}}, 1'700'000'000'000'000'000, "ready");
//   runKorva({"logs", "-n", "agents", "--loki-url", loki.url()});
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/fake_http_server.h"

namespace korva::testing {

using LokiLabels = std::map<std::string, std::string>;

class FakeLoki {
 public:
  FakeLoki();
  ~FakeLoki();

  std::string url() const { return server_.url(); }

  // Stores a line; safe while korva is querying.
  void push(LokiLabels labels, std::int64_t tsNano, std::string line);
  // The next queries get these answers, in turn, instead of the stored lines.
  void answerNext(std::vector<FakeResponse> responses);
  // From now on every query is read and never answered (until the fake goes away).
  void hang();
  // Answers larger than this are refused the way Loki's querier refuses a gRPC message over its limit
  // (500, "rpc error: code = ResourceExhausted desc = grpc: received message larger than max …").
  void limitAnswerBytes(size_t bytes);

  // The query_range requests so far.
  std::vector<RecordedRequest> queries() const;
  FakeHttpServer& server() { return server_; }

 private:
  struct Line {
    LokiLabels labels;
    std::int64_t tsNano;
    std::string text;
  };
  void serve(const ServerRequest& request, ServerResponse& response);

  mutable std::mutex mu_;
  std::condition_variable released_;
  std::vector<Line> lines_;            // guarded by mu_
  std::deque<FakeResponse> scripted_;  // guarded by mu_
  bool hanging_ = false;               // guarded by mu_
  size_t maxAnswerBytes_ = 0;          // guarded by mu_; 0: no limit
  bool closing_ = false;               // guarded by mu_
  FakeHttpServer server_;
};

}  // namespace korva::testing
