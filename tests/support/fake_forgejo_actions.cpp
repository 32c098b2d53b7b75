/*
 * Answers Forgejo's Actions-related API calls for one repository from state the test fills in
 * beforehand. The constructor hooks serve into the HTTPS server; serve matches method and path,
 * then writes canned JSON through the small builder functions at the top. The setters and serve
 * all lock mu_, because requests may arrive while the test is still changing state. runsAnswer and
 * tasksAnswer rely on the lock serve already holds and must not take it again, as std::mutex is
 * not recursive. Reading runs is not free of side effects: a listed run moves its status sequence
 * on.
 */
#include "support/fake_forgejo_actions.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/strings.h"

namespace korva::testing {

namespace {

using Json = nlohmann::ordered_json;

// Returns the first match. A missing key and an empty value both give "", so callers can't tell
// them apart.
std::string queryValue(const ServerRequest& request, std::string_view key) {
  for (const auto& [name, value] : request.query)
    if (name == key) return value;
  return "";
}

// A non-empty value must begin with a number, since std::stoll throws otherwise.
long long queryNumber(const ServerRequest& request, std::string_view key, long long fallback) {
  std::string value = queryValue(request, key);
  return value.empty() ? fallback : std::stoll(value);
}

// Both branches are wrapped in Json because the conditional operator needs a common type.
Json timeValue(const std::string& text) { return text.empty() ? Json(nullptr) : Json(text); }

// The status is passed in rather than taken from run, because runsAnswer may replace it with an
// entry of a status sequence. "started" and "stopped" copy the created and updated stamps whatever
// the status is, and the duration is constant, so neither shows whether a run has finished. The
// page address uses the index in the repository, not the id.
Json runJson(const FakeRun& run, const std::string& repo, const std::string& status) {
  return {{"id", run.id},
          {"title", run.title},
          {"repository", {{"id", 1}, {"full_name", repo}}},
          {"workflow_id", "ci.yml"},
          {"index_in_repo", run.index},
          {"trigger_user", {{"id", 2}, {"login", "dev"}}},
          {"schedule_id", 0},
          {"prettyref", run.prettyRef},
          {"is_ref_deleted", false},
          {"commit_sha", "4be1f00d"},
          {"is_fork_pull_request", false},
          {"need_approval", false},
          {"approved_by", 0},
          {"event", run.event},
          {"event_payload", "{}"},
          {"trigger_event", run.event},
          {"status", status},
          {"started", timeValue(run.created)},
          {"stopped", timeValue(run.updated)},
          {"created", timeValue(run.created)},
          {"updated", timeValue(run.updated)},
          {"duration", 75000000000},
          {"html_url", "https://forgejo.example/" + repo + "/actions/runs/" + std::to_string(run.index)}};
}

// The run number, not the task id, links a task to its run, both in "run_number" and in the
// address. The time stamps are the same for all tasks, so only their position in the list conveys
// order.
Json taskJson(const FakeTask& task, const std::string& repo) {
  return {{"id", task.id},
          {"name", task.name},
          {"head_branch", task.headBranch},
          {"head_sha", "4be1f00d"},
          {"run_number", task.runNumber},
          {"event", "push"},
          {"display_title", "a change"},
          {"status", task.status},
          {"workflow_id", "ci.yml"},
          {"url", "https://forgejo.example/" + repo + "/actions/runs/" + std::to_string(task.runNumber)},
          {"created_at", "2026-12-01T10:00:00Z"},
          {"updated_at", "2026-12-01T10:01:00Z"},
          {"run_started_at", "2026-12-01T10:00:00Z"}};
}

// Addresses are fixed to the branch main, whatever ref the client asks for. Content and encoding
// stay null: the entry names a file but doesn't carry its text.
Json contentsEntry(const std::string& name, const std::string& repo) {
  std::string path = ".forgejo/workflows/" + name;
  std::string url = "https://forgejo.example/api/v1/repos/" + repo + "/contents/" + path + "?ref=main";
  return {{"name", name},
          {"path", path},
          {"sha", "9a8b7c"},
          {"last_commit_sha", "4be1f00d"},
          {"type", "file"},
          {"size", 512},
          {"encoding", nullptr},
          {"content", nullptr},
          {"target", nullptr},
          {"url", url},
          {"html_url", "https://forgejo.example/" + repo + "/src/branch/main/" + path},
          {"git_url", "https://forgejo.example/api/v1/repos/" + repo + "/git/blobs/9a8b7c"},
          {"download_url", "https://forgejo.example/" + repo + "/raw/branch/main/" + path},
          {"submodule_git_url", nullptr},
          {"_links", {{"self", url}}}};
}

// Takes text that is already serialized, so fixed literals and dump() results both fit. Returning
// void lets serve write "return answerJson(...)" to answer and leave in one step.
void answerJson(ServerResponse& response, int status, const std::string& body) {
  response.status = status;
  response.headers.set("Content-Type", "application/json;charset=utf-8");
  response.body = body;
}

}  // namespace

// server_ is the last member, so it is built after the mutex and the state, and destroyed before
// them; its handler reaches both through this.
FakeForgejoActions::FakeForgejoActions(std::string repo)
    : repo_(std::move(repo)), server_(FakeHttpServer::Scheme::https) {
  server_.setHandler(
      [this](const ServerRequest& request, ServerResponse& response) { serve(request, response); });
}

std::string FakeForgejoActions::host() const { return "127.0.0.1:" + std::to_string(server_.port()); }

// Replaces the runs but keeps status sequences set earlier, which still apply to runs with the
// same index.
void FakeForgejoActions::setRuns(std::vector<FakeRun> runs) {
  std::lock_guard lock(mu_);
  runs_ = std::move(runs);
}

// The list needs at least one entry, because runsAnswer reads its front. The key is the run's
// index, not its id.
void FakeForgejoActions::setStatusSequence(std::int64_t index, std::vector<std::string> statuses) {
  std::lock_guard lock(mu_);
  statusSequences_[index] = std::move(statuses);
}

void FakeForgejoActions::setTasks(std::vector<FakeTask> tasks) {
  std::lock_guard lock(mu_);
  tasks_ = std::move(tasks);
}

void FakeForgejoActions::setPullRequestHead(int number, std::string branch) {
  std::lock_guard lock(mu_);
  pullHeads_[number] = std::move(branch);
}

void FakeForgejoActions::setWorkflows(std::vector<std::string> files) {
  std::lock_guard lock(mu_);
  workflows_ = std::move(files);
}

// The ref and run number filters must both match, and the limit counts only runs that passed them.
// Called with mu_ held.
std::string FakeForgejoActions::runsAnswer(const ServerRequest& request) {
  // Compared with the full ref, such as "refs/heads/main"; the short prettyRef never matches by
  // itself.
  const std::string ref = queryValue(request, "ref");
  const long long runNumber = queryNumber(request, "run_number", 0);
  const size_t limit = static_cast<size_t>(queryNumber(request, "limit", 30));
  Json list = Json::array();
  for (const auto& run : runs_) {
    // Stopping here, before the sequence is touched, leaves the statuses of runs beyond the limit
    // unconsumed.
    if (list.size() == limit) break;
    if (!ref.empty() && run.ref != ref) continue;
    if (runNumber != 0 && run.index != runNumber) continue;
    std::string status = run.status;
    // A sequence overrides the run's own status. With {"waiting", "running", "success"}, three
    // listings report these in turn and later ones keep reporting "success", as the last entry is
    // not erased. A listing without a run number filter uses up an entry too.
    if (auto sequence = statusSequences_.find(run.index); sequence != statusSequences_.end()) {
      auto& statuses = sequence->second;
      status = statuses.front();
      if (statuses.size() > 1) statuses.erase(statuses.begin());
    }
    list.push_back(runJson(run, repo_, status));
  }
  // The total is the number of runs returned after filter and limit, unlike the task list's total.
  return Json{{"workflow_runs", list}, {"total_count", list.size()}}.dump();
}

std::string FakeForgejoActions::tasksAnswer(const ServerRequest& request) {
  const size_t limit = static_cast<size_t>(queryNumber(request, "limit", 30));
  const size_t page = static_cast<size_t>(queryNumber(request, "page", 1));
  Json list = Json::array();
  // Pages count from 1: with limit 30, page 2 covers indexes 30 to 59. A page past the end gives
  // an empty list, while total_count still tells the client how many tasks there are.
  for (size_t i = (page - 1) * limit; i < tasks_.size() && i < page * limit; ++i)
    list.push_back(taskJson(tasks_[i], repo_));
  return Json{{"workflow_runs", list}, {"total_count", tasks_.size()}}.dump();
}

void FakeForgejoActions::serve(const ServerRequest& request, ServerResponse& response) {
  std::lock_guard lock(mu_);
  const std::string api = "/api/v1/repos/" + repo_;
  const std::string notFound =
      R"({"errors":null,"message":"not found","url":"https://forgejo.example/api/swagger"})";
  // Comes before routing, so a request without the header gets 401 even for an unknown path. The
  // header's value is not compared with anything.
  if (request.headers.get("Authorization").empty())
    return answerJson(response, 401, R"({"message":"token is required"})");
  const std::string& path = request.path;
  if (request.method == "GET" && path == api + "/actions/runs")
    return answerJson(response, 200, runsAnswer(request));
  if (request.method == "GET" && path == api + "/actions/tasks")
    return answerJson(response, 200, tasksAnswer(request));
  if (request.method == "GET" && path.starts_with(api + "/pulls/")) {
    // 7 is the length of "/pulls/", so ".../pulls/42" yields 42. Only numbers given to
    // setPullRequestHead exist.
    auto head = pullHeads_.find(std::stoi(path.substr(api.size() + 7)));
    if (head == pullHeads_.end()) return answerJson(response, 404, notFound);
    Json pull = {{"id", 900},
                 {"number", head->first},
                 {"title", "a change"},
                 {"state", "open"},
                 {"head", {{"label", head->second}, {"ref", head->second}, {"sha", "4be1f00d"}}},
                 {"base", {{"label", "main"}, {"ref", "main"}, {"sha", "0ddba11"}}}};
    return answerJson(response, 200, pull.dump());
  }
  if (request.method == "GET" && path == api + "/contents/.forgejo/workflows") {
    Json list = Json::array();
    for (const auto& name : workflows_) list.push_back(contentsEntry(name, repo_));
    return answerJson(response, 200, list.dump());
  }
  const std::string workflowsPrefix = api + "/actions/workflows/";
  if (request.method == "POST" && path.starts_with(workflowsPrefix) && path.ends_with("/dispatches")) {
    // 11 is the length of "/dispatches": "ci.yml/dispatches" after the prefix has 17 characters,
    // which leaves the 6 of "ci.yml".
    std::string file = path.substr(workflowsPrefix.size(), path.size() - workflowsPrefix.size() - 11);
    if (std::find(workflows_.begin(), workflows_.end(), file) == workflows_.end())
      return answerJson(response, 404, notFound);
    // Success has no body and adds no run. A test that expects the dispatched run to appear must
    // supply it through setRuns.
    response.status = 204;
    return;
  }
  answerJson(response, 404, notFound);
}

}  // namespace korva::testing
