// The command tree: nodes with use lines, aliases, argument rules, flags and actions, run from the
// process arguments with cobra's behaviour (help, argument checks, required flags, the error path).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "cli/flags.h"

namespace korva::cli {

class Command;

// The positional-argument check of a command.
struct ArgRule {
  enum class Kind { Any, Exactly, Between, None };
  Kind kind = Kind::Any;
  int min = 0;
  int max = 0;

  static ArgRule any() { return {}; }
  static ArgRule exactly(int n) { return {Kind::Exactly, n, n}; }
  static ArgRule between(int n, int m) { return {Kind::Between, n, m}; }
  static ArgRule none() { return {Kind::None, 0, 0}; }

  Status check(const Command& command, const std::vector<std::string>& args) const;
};

using Action = std::function<Status(const std::vector<std::string>& args, Io& io)>;

class Command {
 public:
  Command(std::string use, std::string shortDescription);
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  std::string use;  // "status <run-index>": the first word is what the user types
  std::string shortDescription;
  std::string longDescription;
  std::vector<std::string> aliases;
  ArgRule args;
  Action action;  // empty for group nodes
  bool suppressUsageOnError = false;
  bool hidden = false;        // left out of listings and suggestions, still runnable
  bool rawArguments = false;  // every argument reaches the action untouched, flags included

  // Creates a child node and returns it.
  Command& addCommand(std::string use, std::string shortDescription);
  // Attaches an existing node.
  Command& addCommand(std::unique_ptr<Command> child);
  // The child whose use line is exactly `use`, or nullptr.
  Command* findChildByUse(std::string_view use) const;
  // The child selected by a word (its name or an alias), or nullptr.
  Command* findChild(std::string_view word) const;
  Command* parent() const { return parent_; }
  // Children in ascending order of their word.
  std::vector<Command*> sortedChildren() const;

  FlagSet& flags() { return flags_; }
  const FlagSet& flags() const { return flags_; }
  // Flags this node passes down to every command below it.
  FlagSet& persistentFlags() { return persistentFlags_; }
  const FlagSet& persistentFlags() const { return persistentFlags_; }
  void markRequired(std::string flagName) { requiredFlags_.push_back(std::move(flagName)); }

  std::string name() const;         // the first word of the use line
  std::string commandPath() const;  // "korva codesearch repos"
  std::string useLine() const;      // "korva ci status <run-index>"
  bool isGroup() const { return !action && !children_.empty(); }
  bool runnable() const { return static_cast<bool>(action); }

  std::string helpText() const;   // long (or short) description, a blank line, then the usage
  std::string usageText() const;  // usage line, aliases, sub-commands, flags

  // Runs the tree from this root on the process arguments (without the program name). On an error the
  // "Error: " line and the usage are already written to io.err; the caller prints the message and exits 1.
  Status execute(const std::vector<std::string>& arguments, Io& io);

 private:
  friend class Runner;
  std::string name_;
  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  FlagSet flags_;
  FlagSet persistentFlags_;
  std::vector<std::string> requiredFlags_;
  bool helpRequested_ = false;  // bound to --help/-h
};

}  // namespace korva::cli
