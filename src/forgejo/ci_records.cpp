/*
 * Maps Forgejo's JSON answers onto run, task, workflow-file and pull-request records, and derives
 * a run's duration text and the path of a task's log. The readJson overloads nest through the
 * reader: a list reads its entries, a pull request its head. Run time stamps take a second step,
 * so Created and Updated stay zero until toWorkflowRuns has decoded the raw values.
 */
#include "forgejo/ci_records.h"

#include <fmt/format.h>

namespace korva::forgejo {

namespace {

// A JSON time stamp of a run, with the member it came from in the error.
Result<Timestamp> readTimestamp(const nlohmann::ordered_json& value, std::string_view key) {
  auto time = json::decodeTime(value);
  if (!time) return fail(wrapf(time.error(), "reading {}", key));
  return time;
}

}  // namespace

void readJson(json::Reader& reader, ciTask& out) {
  reader.field("id", out.ID)
      .field("name", out.Name)
      .field("run_number", out.RunNumber)
      .field("head_branch", out.HeadBranch)
      .field("status", out.Status)
      .field("display_title", out.DisplayTitle);
}

void readJson(json::Reader& reader, workflowFile& out) {
  reader.field("name", out.Name).field("path", out.Path);
}

void readJson(json::Reader& reader, prHead& out) { reader.field("ref", out.Ref); }

void readJson(json::Reader& reader, prResponse& out) { reader.field("head", out.Head); }

void readJson(json::Reader& reader, runListResponse::entry& out) {
  reader.field("id", out.run.ID)
      .field("index_in_repo", out.run.IndexInRepo)
      .field("prettyref", out.run.PrettyRef)
      .field("title", out.run.Title)
      .field("status", out.run.Status)
      .field("event", out.run.Event)
      .field("html_url", out.run.HTMLURL)
      .field("created", out.created)
      .field("updated", out.updated);
}

void readJson(json::Reader& reader, runListResponse& out) { reader.field("workflow_runs", out.runs); }

void readJson(json::Reader& reader, taskListResponse& out) { reader.field("workflow_runs", out.tasks); }

Result<std::vector<workflowRun>> toWorkflowRuns(const runListResponse& response) {
  std::vector<workflowRun> runs;
  runs.reserve(response.runs.size());
  for (const auto& entry : response.runs) {
    // The response is const, so the run is copied before its time stamps are set. The first
    // malformed stamp fails the whole list; no partial result is returned.
    workflowRun run = entry.run;
    auto created = readTimestamp(entry.created, "created");
    if (!created) return fail(created.error());
    auto updated = readTimestamp(entry.updated, "updated");
    if (!updated) return fail(updated.error());
    run.Created = *created;
    run.Updated = *updated;
    runs.push_back(std::move(run));
  }
  return runs;
}

std::string duration(const workflowRun& run) {
  using namespace std::chrono;
  if (run.Created.isZero() || run.Updated.isZero()) return "-";
  nanoseconds span = run.Updated - run.Created;
  if (span == nanoseconds::zero()) return "-";
  // Nearest whole second, halves away from zero.
  seconds whole = duration_cast<seconds>(span);
  // duration_cast truncates toward zero, so rest keeps the sign of span. 59.6 s splits into 59 and
  // 0.6, rounds to 60 and prints "1m00s"; -0.4 s rounds to 0 and prints "0s", while -0.5 s becomes
  // -1 and prints "-".
  nanoseconds rest = span - whole;
  if (rest >= milliseconds(500)) whole += seconds(1);
  if (rest <= -milliseconds(500)) whole -= seconds(1);
  if (whole < seconds::zero()) return "-";
  auto total = whole.count();
  // 3725 s gives 1 hour, 62 % 60 = 2 minutes and 5 seconds, hence "1h02m05s".
  auto hours = total / 3600, minutes = total / 60 % 60, secs = total % 60;
  if (hours > 0) return fmt::format("{}h{:02}m{:02}s", hours, minutes, secs);
  if (minutes > 0) return fmt::format("{}m{:02}s", minutes, secs);
  return fmt::format("{}s", secs);
}

std::string logFilePath(const std::string& logPrefix, const std::string& repo, std::int64_t taskId) {
  // Task 1326 gives 1326 % 256 = 46, which is 2e in hex, so its path ends in "/2e/1326.log.zst";
  // task 5 is padded to "05".
  return fmt::format("{}/{}/{:02x}/{}.log.zst", logPrefix, repo, taskId % 256, taskId);
}

}  // namespace korva::forgejo
