// The Forgejo Actions records the CI commands read: runs, tasks (jobs), workflow files and the head
// branch of a pull request, with the run's duration text and the location of a task's log in the pod.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace korva::forgejo {

struct workflowRun {
  std::int64_t ID = 0;
  std::int64_t IndexInRepo = 0;  // the run number users see
  std::string PrettyRef;         // a branch name, or "#" and a pull-request number
  std::string Title;
  std::string Status;
  std::string Event;
  std::string HTMLURL;
  Timestamp Created;  // the zero time when absent
  Timestamp Updated;
};

struct ciTask {
  std::int64_t ID = 0;  // the task id used in log paths
  std::string Name;
  std::int64_t RunNumber = 0;
  std::string HeadBranch;
  std::string Status;
  std::string DisplayTitle;
};
void readJson(json::Reader& reader, ciTask& out);

struct workflowFile {
  std::string Name;
  std::string Path;
};
void readJson(json::Reader& reader, workflowFile& out);

// A pull request reduced to its head branch.
struct prHead {
  std::string Ref;
};
void readJson(json::Reader& reader, prHead& out);
struct prResponse {
  prHead Head;
};
void readJson(json::Reader& reader, prResponse& out);

// The runs and tasks endpoints both answer {"workflow_runs": [...]}. Run time stamps are kept as the JSON
// values they came as until toWorkflowRuns reads them.
struct runListResponse {
  struct entry {
    workflowRun run;
    nlohmann::ordered_json created;
    nlohmann::ordered_json updated;
  };
  std::vector<entry> runs;
};
void readJson(json::Reader& reader, runListResponse::entry& out);
void readJson(json::Reader& reader, runListResponse& out);
struct taskListResponse {
  std::vector<ciTask> tasks;
};
void readJson(json::Reader& reader, taskListResponse& out);

// The runs with their time stamps read (null or absent is the zero time); a malformed time stamp fails.
Result<std::vector<workflowRun>> toWorkflowRuns(const runListResponse& response);

// How long the run took: "-" when unknown or negative, else "1h02m05s", "1m15s" or "0s".
std::string duration(const workflowRun& run);

// Where the task's compressed log lies in the Forgejo pod: "<prefix>/<repo>/<id % 256 in hex>/<id>.log.zst".
std::string logFilePath(const std::string& logPrefix, const std::string& repo, std::int64_t taskId);

}  // namespace korva::forgejo
