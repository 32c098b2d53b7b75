// A Forgejo that serves the Actions API over HTTPS the way the real one answers: runs filtered by ref and
// run number, the task list in pages, pull requests, the workflow directory listing and workflow
// dispatch. Every request is recorded by the underlying FakeHttpServer, whose scripts take precedence
// for error answers.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/fake_http_server.h"

namespace korva::testing {

struct FakeRun {
  std::int64_t id = 0;
  std::int64_t index = 0;  // index_in_repo
  std::string ref;         // "refs/heads/main", "refs/pull/42/head"
  std::string prettyRef;   // "main", "#42"
  std::string title;
  std::string status = "success";
  std::string event = "push";
  std::string created = "2026-12-01T10:00:00+01:00";  // "" is written as null
  std::string updated = "2026-12-01T10:01:15+01:00";
};

struct FakeTask {
  std::int64_t id = 0;
  std::string name;
  std::int64_t runNumber = 0;
  std::string status = "success";
  std::string headBranch = "main";
};

class FakeForgejoActions {
 public:
  explicit FakeForgejoActions(std::string repo = "opsowner/korva");

  FakeHttpServer& server() { return server_; }
  // "127.0.0.1:<port>", the value of --host.
  std::string host() const;

  // Newest first, as Forgejo lists them.
  void setRuns(std::vector<FakeRun> runs);
  // The statuses the run reports to successive lookups by its number; the last one repeats.
  void setStatusSequence(std::int64_t index, std::vector<std::string> statuses);
  // Newest first; served 'limit' to a page.
  void setTasks(std::vector<FakeTask> tasks);
  void setPullRequestHead(int number, std::string branch);
  // The file names under .forgejo/workflows; dispatching any other file answers 404.
  void setWorkflows(std::vector<std::string> files);

 private:
  void serve(const ServerRequest& request, ServerResponse& response);
  std::string runsAnswer(const ServerRequest& request);
  std::string tasksAnswer(const ServerRequest& request);

  std::string repo_;
  std::mutex mu_;
  std::vector<FakeRun> runs_;                                         // guarded by mu_
  std::map<std::int64_t, std::vector<std::string>> statusSequences_;  // guarded by mu_
  std::vector<FakeTask> tasks_;                                       // guarded by mu_
  std::map<int, std::string> pullHeads_;                              // guarded by mu_
  std::vector<std::string> workflows_;                                // guarded by mu_
  FakeHttpServer server_;
};

}  // namespace korva::testing
