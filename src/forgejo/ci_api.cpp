/*
 * Builds query paths under the client's repository, fetches them with ciLogsClient::get and
 * narrows the decoded answers to what was asked for. runsForPR extends the result of
 * runsForBranch, and tasksForRun filters a paged list itself. A failed request fails the whole
 * call, so no partial list is returned.
 */
#include "forgejo/ci_api.h"

#include <fmt/format.h>

#include <set>

#include "net/url.h"

namespace korva::forgejo {

namespace {

constexpr int kTaskPageSize = 50;
constexpr int kMaxTaskPages = 10;
// How far below the wanted run a page may end before the search gives up.
constexpr std::int64_t kRunLookBehind = 100;

Result<std::vector<workflowRun>> fetchRuns(const ciLogsClient& client, const std::string& path) {
  runListResponse response;
  if (auto status = client.get(path, response); !status) return fail(status.error());
  return toWorkflowRuns(response);
}

// runNumber − kRunLookBehind, wrapping like Go's int64 arithmetic instead of overflowing.
std::int64_t lookBehindLimit(std::int64_t runNumber) {
  // Run 250 gives 150. Unsigned subtraction keeps numbers near the int64 minimum defined, where a
  // signed one would overflow; they wrap to large positive limits.
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(runNumber) -
                                   static_cast<std::uint64_t>(kRunLookBehind));
}

}  // namespace

Result<std::vector<workflowRun>> runsForBranch(const ciLogsClient& client, const std::string& branch) {
  return fetchRuns(client, fmt::format("repos/{}/actions/runs?ref={}&limit=20", client.repo(),
                                       queryEscape("refs/heads/" + branch)));
}

Result<std::vector<workflowRun>> runsForPR(const ciLogsClient& client, int pr, const std::string& branch) {
  auto runs = runsForBranch(client, branch);
  if (!runs) return fail(runs.error());
  auto recent = fetchRuns(client, fmt::format("repos/{}/actions/runs?limit=50", client.repo()));
  if (!recent) return fail(recent.error());
  std::set<std::int64_t> seen;
  for (const auto& run : *runs) seen.insert(run.ID);
  const std::string prRef = fmt::format("#{}", pr);
  // The reference is compared first, so only matching runs enter the set. If the branch gave IDs 7
  // and 9 and the recent matches are 9 and 11, only 11 is appended.
  for (auto& run : *recent)
    if (run.PrettyRef == prRef && seen.insert(run.ID).second) runs->push_back(std::move(run));
  return runs;
}

Result<workflowRun> runByIndex(const ciLogsClient& client, std::int64_t runNumber) {
  auto runs =
      fetchRuns(client, fmt::format("repos/{}/actions/runs?run_number={}&limit=1", client.repo(), runNumber));
  if (!runs) return fail(runs.error());
  if (runs->empty()) return failf("run {} not found", runNumber);
  return std::move(runs->front());
}

Result<std::vector<ciTask>> tasksForRun(const ciLogsClient& client, std::int64_t runNumber) {
  std::vector<ciTask> kept;
  for (int page = 1; page <= kMaxTaskPages; ++page) {
    taskListResponse response;
    auto path = fmt::format("repos/{}/actions/tasks?limit={}&page={}", client.repo(), kTaskPageSize, page);
    if (auto status = client.get(path, response); !status) return fail(status.error());
    const auto& tasks = response.tasks;
    for (const auto& task : tasks)
      if (task.RunNumber == runNumber) kept.push_back(task);
    // The emptiness test must come before back(). For run 250 a full page ending at run 150
    // continues the search and one ending at 149 stops it. Matches on the last page are already
    // kept by then, and finding none gives an empty list, not an error.
    if (tasks.empty() || tasks.back().RunNumber < lookBehindLimit(runNumber) ||
        tasks.size() < static_cast<size_t>(kTaskPageSize))
      break;
  }
  return kept;
}

Result<std::string> prBranch(const ciLogsClient& client, int pr) {
  prResponse response;
  if (auto status = client.get(fmt::format("repos/{}/pulls/{}", client.repo(), pr), response); !status)
    return fail(status.error());
  // Returned as the server gave it; runsForBranch adds the refs/heads/ prefix itself.
  return response.Head.Ref;
}

}  // namespace korva::forgejo
