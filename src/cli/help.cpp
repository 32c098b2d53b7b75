// Generated help and usage text, laid out like cobra's.
#include <algorithm>

#include "base/strings.h"
#include "cli/command.h"
#include "cli/tree_walk.h"

namespace korva::cli {
namespace {

// The unsigned char cast is needed because isspace is undefined for negative values, which a
// signed char gives for bytes above 127.
std::string trimTrailingSpace(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

// pflag's table: "  -n, --name type   usage (default x)", the usage column aligned over the table.
std::string flagTable(const std::vector<const Flag*>& flags) {
  // The first pass builds the left cells and finds the widest; padding has to wait until that
  // width is known.
  std::vector<std::string> left;
  size_t width = 0;
  for (const Flag* flag : flags) {
    std::string type = flag->typeName().empty() ? "" : fmt::format(" {}", flag->typeName());
    std::string line = flag->shorthand ? fmt::format("  -{}, --{}{}", flag->shorthand, flag->name, type)
                                       : fmt::format("      --{}{}", flag->name, type);
    width = std::max(width, line.size());
    left.push_back(std::move(line));
  }
  std::string table;
  for (size_t i = 0; i < flags.size(); ++i) {
    std::string usage = flags[i]->usage;
    if (!flags[i]->defaultText.empty()) usage += " (default " + flags[i]->defaultText + ")";
    // Continuation lines of a multi-line usage stay in the usage column.
    size_t pos = 0;
    // The pre-increment steps past the newline, so the spaces land after it and the next search
    // cannot find the same newline again.
    while ((pos = usage.find('\n', pos)) != std::string::npos)
      usage.insert(++pos, std::string(width + 3, ' '));
    // The widest cell is followed by three spaces; with a width of 20, a 12-character cell gets
    // 11.
    table += left[i] + std::string(width - left[i].size() + 3, ' ') + usage + "\n";
  }
  return table;
}

}  // namespace

// Each optional section brings its own leading blank line, and flag tables are trimmed before the
// next one, so a section left out leaves no gap.
std::string Command::usageText() const {
  std::string text = "Usage:";
  auto children = sortedChildren();
  if (runnable()) text += "\n  " + useLine() + (use.find("[flags]") == std::string::npos ? " [flags]" : "");
  if (!children.empty()) text += "\n  " + commandPath() + " [command]";
  if (!aliases.empty()) {
    text += "\n\nAliases:\n  " + name_;
    for (auto& alias : aliases) text += ", " + alias;
  }
  if (!children.empty()) {
    // Names are padded to at least 11 columns; a longer child name widens the column for all rows.
    size_t padding = 11;
    for (const Command* child : children) padding = std::max(padding, child->name_.size());
    text += "\n\nAvailable Commands:";
    for (const Command* child : children)
      text += "\n  " + padRight(child->name_, padding) + " " + child->shortDescription;
  }
  std::vector<const Flag*> local = flags_.sorted();
  for (const Flag* flag : persistentFlags_.sorted()) local.push_back(flag);
  // Each set is sorted only within itself, so the merged list has to be sorted again.
  std::ranges::sort(local, {}, &Flag::name);
  text += "\n\nFlags:\n" + trimTrailingSpace(flagTable(local));
  std::vector<const Flag*> inherited;
  // The walk starts at the parent because this command's own persistent flags are already in the
  // table above.
  for (const Command* node = parent_; node; node = node->parent_)
    for (const Flag* flag : node->persistentFlags_.sorted()) inherited.push_back(flag);
  if (!inherited.empty()) {
    std::ranges::sort(inherited, {}, &Flag::name);
    text += "\n\nGlobal Flags:\n" + trimTrailingSpace(flagTable(inherited));
  }
  if (!children.empty())
    text += "\n\nUse \"" + commandPath() + " [command] --help\" for more information about a command.";
  return text + "\n";
}

std::string Command::helpText() const {
  // The short description stands in for a missing long one; when both are empty, the text starts
  // directly with the usage.
  std::string description = trimTrailingSpace(longDescription.empty() ? shortDescription : longDescription);
  return (description.empty() ? "" : description + "\n\n") + usageText();
}

}  // namespace korva::cli
