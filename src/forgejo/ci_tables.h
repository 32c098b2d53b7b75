// The tables the CI commands print: runs, the tasks of a run, and workflow files.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "forgejo/ci_records.h"

namespace korva::forgejo {

// text when it has at most maxBytes bytes, else its longest prefix of at most maxBytes − 1 bytes that ends
// on a whole UTF-8 character, followed by "…".
std::string shortenBytes(std::string_view text, std::size_t maxBytes);

// INDEX, STATUS, DURATION, REF (cut at 14 bytes), EVENT, TITLE (cut at 40 bytes) under a rule of 100 "-".
void printRuns(std::ostream& out, const std::vector<workflowRun>& runs);
// TASK_ID, STATUS, NAME under a rule of 60 "-".
void printTaskList(std::ostream& out, const std::vector<ciTask>& tasks);
// FILE, PATH under a rule of 80 "-".
void printWorkflows(std::ostream& out, const std::vector<workflowFile>& files);

}  // namespace korva::forgejo
