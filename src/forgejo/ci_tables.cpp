#include "forgejo/ci_tables.h"

#include "base/strings.h"

namespace korva::forgejo {

namespace {

constexpr std::size_t kRefBytes = 14;
constexpr std::size_t kTitleBytes = 40;

// The cells padded on the right to their widths (characters, never cut), the last one as it is; text
// from Forgejo shows its control characters, so no cell can break the table or drive the terminal.
void printRow(std::ostream& out, std::initializer_list<std::pair<std::string_view, std::size_t>> cells,
              std::string_view last) {
  for (const auto& [text, width] : cells) out << padRight(visibleLine(text), width) << ' ';
  out << visibleLine(last) << '\n';
}

}  // namespace

std::string shortenBytes(std::string_view text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return std::string(text);
  return std::string(utf8Prefix(text, maxBytes - 1)) + "…";
}

void printRuns(std::ostream& out, const std::vector<workflowRun>& runs) {
  printRow(out, {{"INDEX", 6}, {"STATUS", 12}, {"DURATION", 9}, {"REF", 14}, {"EVENT", 10}}, "TITLE");
  out << std::string(100, '-') << '\n';
  for (const auto& run : runs)
    printRow(out,
             {{std::to_string(run.IndexInRepo), 6},
              {run.Status, 12},
              {duration(run), 9},
              {shortenBytes(visibleLine(run.PrettyRef), kRefBytes), 14},
              {run.Event, 10}},
             shortenBytes(visibleLine(run.Title), kTitleBytes));
}

void printTaskList(std::ostream& out, const std::vector<ciTask>& tasks) {
  printRow(out, {{"TASK_ID", 8}, {"STATUS", 12}}, "NAME");
  out << std::string(60, '-') << '\n';
  for (const auto& task : tasks) printRow(out, {{std::to_string(task.ID), 8}, {task.Status, 12}}, task.Name);
}

void printWorkflows(std::ostream& out, const std::vector<workflowFile>& files) {
  printRow(out, {{"FILE", 40}}, "PATH");
  out << std::string(80, '-') << '\n';
  for (const auto& file : files) printRow(out, {{file.Name, 40}}, file.Path);
}

}  // namespace korva::forgejo
