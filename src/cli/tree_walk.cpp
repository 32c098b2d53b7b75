/*
 * Resolves command-line words against the command tree. The walk goes down one child at a time,
 * using the flags in force at each level to tell a flag's value from a command word, and hands
 * back the deepest command with the arguments it did not use. Close names for a mistyped word come
 * from an edit distance over the parent's children. The help command does its own simpler descent,
 * by words alone.
 */
#include "cli/tree_walk.h"

#include <algorithm>
#include <cctype>

namespace korva::cli {
namespace {

std::string lower(std::string_view text) {
  std::string result(text);
  for (char& c : result) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return result;
}

// Levenshtein distance in a single row: after round i, row[j] is the distance between the first i
// characters of a and the first j of b. "isue" to "issue" gives 1.
size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      // The old row[j] is saved before it is overwritten, as the next column needs it as its
      // diagonal.
      size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

FlagScope flagScopeOf(const Command& command) {
  std::vector<const FlagSet*> sets{&command.flags()};
  for (const Command* node = &command; node; node = node->parent()) sets.push_back(&node->persistentFlags());
  return FlagScope(std::move(sets));
}

WalkResult walkCommands(Command& root, const std::vector<std::string>& arguments) {
  WalkResult result{&root, arguments};
  for (;;) {
    // The scope is rebuilt each round because the child just entered brings flags of its own.
    FlagScope scope = flagScopeOf(*result.command);
    auto& rest = result.rest;
    size_t i = 0;
    // A flag that takes its value from the next argument skips two places, so the value is not
    // read as a command word. A lone "-" counts as a word.
    while (i < rest.size() && rest[i] != "--" && rest[i].size() > 1 && rest[i][0] == '-')
      i += scope.consumesNext(rest[i]) ? 2 : 1;
    // The index can pass the end by one when the last flag lacks its value, hence >= and not ==.
    if (i >= rest.size() || rest[i] == "--") return result;
    Command* child = result.command->findChild(rest[i]);
    if (!child) return result;
    // Only the command word is removed; flags before it stay in order and are scanned again under
    // the child's scope.
    rest.erase(rest.begin() + static_cast<std::ptrdiff_t>(i));
    result.command = child;
  }
}

std::vector<std::string> suggestionsFor(const Command& parent, const std::string& typed) {
  std::string wanted = lower(typed);
  std::vector<std::string> result;
  for (const Command* child : parent.sortedChildren()) {
    if (child->name() == "help") continue;
    std::string name = lower(child->name());
    if (editDistance(wanted, name) <= 2 || name.starts_with(wanted)) result.push_back(child->name());
  }
  return result;
}

void addHelpCommand(Command& root) {
  Command& help = root.addCommand("help [command]", "Help about any command");
  help.longDescription = fmt::format(
      "Help provides help for any command in the application.\n"
      "Simply type {} help [path to command] for full details.",
      root.name());
  help.action = [&root](const std::vector<std::string>& args, Io& io) -> Status {
    Command* target = &root;
    for (auto& word : args) {
      Command* child = target->findChild(word);
      if (!child) {
        if (target != &root) break;  // below the root, extra words show the deepest match
        // Reached only when the first word names no command; "help foo bar" prints "Unknown help
        // topic [`foo` `bar`]" with the root's usage, and still succeeds.
        std::string topic;
        for (auto& arg : args) topic += (topic.empty() ? "`" : " `") + arg + "`";
        io.out << "Unknown help topic [" << topic << "]\n" << root.usageText();
        return {};
      }
      target = child;
    }
    io.out << target->helpText();
    return {};
  };
}

}  // namespace korva::cli
