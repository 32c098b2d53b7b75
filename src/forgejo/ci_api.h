// Queries of the Forgejo Actions API through the CI client: runs of a branch or pull request, one run
// by its number, the tasks of a run, and the head branch of a pull request. All paths are under the
// client's repository.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "core/forgejo_client.h"
#include "forgejo/ci_records.h"

namespace korva::forgejo {

// The latest 20 runs whose ref is refs/heads/<branch>.
Result<std::vector<workflowRun>> runsForBranch(const ciLogsClient& client, const std::string& branch);

// The branch's runs, then the runs among the repository's latest 50 whose ref is "#<pr>" and that were
// not listed yet.
Result<std::vector<workflowRun>> runsForPR(const ciLogsClient& client, int pr, const std::string& branch);

// The run with that user-visible number; "run %d not found" when there is none.
Result<workflowRun> runByIndex(const ciLogsClient& client, std::int64_t runNumber);

// The tasks of the run, searched in the repository's task list page by page (50 a page, newest first):
// at most 10 pages, ending early at a short or empty page or once a page ends more than 100 runs below.
Result<std::vector<ciTask>> tasksForRun(const ciLogsClient& client, std::int64_t runNumber);

// The head branch of the pull request.
Result<std::string> prBranch(const ciLogsClient& client, int pr);

}  // namespace korva::forgejo
