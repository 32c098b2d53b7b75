/*
 * Builds a tree of command nodes and carries one invocation through it, from arguments to a
 * Status. Command::execute adds the built-in commands and hands over to Runner, which has
 * walkCommands pick a node, parses the leftover arguments into that node's flags, checks them and
 * calls the action. Parsing writes through pointers bound when the flags were added, so it must
 * finish before helpRequested_ or a flag's changed mark is read. Failures are written to io.err
 * and also returned.
 */
#include "cli/command.h"

#include <algorithm>

#include "base/strings.h"
#include "cli/man_page.h"
#include "cli/tree_walk.h"

namespace korva::cli {

Status ArgRule::check(const Command& command, const std::vector<std::string>& args) const {
  int count = static_cast<int>(args.size());
  switch (kind) {
    case Kind::Any:
      return {};
    case Kind::Exactly:
      if (count != min) return failf("accepts {} arg(s), received {}", min, count);
      return {};
    case Kind::Between:
      if (count < min || count > max)
        return failf("accepts between {} and {} arg(s), received {}", min, max, count);
      return {};
    case Kind::None:
      if (count > 0)
        return failf("unknown command {} for {}", goQuote(args[0]), goQuote(command.commandPath()));
      return {};
  }
  return {};
}

// use is declared before name_ and so initialised first, which lets name_ be cut from it; without
// a space, find gives npos and the whole line is the name. The help flag points at this object's
// helpRequested_, so a node must stay at one address.
Command::Command(std::string useLine, std::string shortText)
    : use(std::move(useLine)), shortDescription(std::move(shortText)), name_(use.substr(0, use.find(' '))) {
  flags_.addBool("help", &helpRequested_, false, "help for " + name_).withShorthand('h');
}

Command& Command::addCommand(std::string childUse, std::string childShort) {
  return addCommand(std::make_unique<Command>(std::move(childUse), std::move(childShort)));
}

// Nodes live behind unique_ptr, so the returned reference and the parent_ pointers stay valid
// while children_ grows.
Command& Command::addCommand(std::unique_ptr<Command> child) {
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

Command* Command::findChildByUse(std::string_view childUse) const {
  for (auto& child : children_)
    if (child->use == childUse) return child.get();
  return nullptr;
}

Command* Command::findChild(std::string_view word) const {
  for (auto& child : children_)
    if (child->name_ == word || std::ranges::find(child->aliases, word) != child->aliases.end())
      return child.get();
  return nullptr;
}

std::vector<Command*> Command::sortedChildren() const {
  std::vector<Command*> result;
  for (auto& child : children_)
    if (!child->hidden) result.push_back(child.get());
  std::ranges::sort(result, {}, &Command::name_);
  return result;
}

std::string Command::name() const { return name_; }

std::string Command::commandPath() const { return parent_ ? parent_->commandPath() + " " + name_ : name_; }

std::string Command::useLine() const { return parent_ ? parent_->commandPath() + " " + use : use; }

// Runs one invocation: the frame's side of the error path lives here.
class Runner {
 public:
  Runner(Command& root, Io& io) : root_(root), io_(io) {}

  Status run(const std::vector<std::string>& arguments) {
    WalkResult walk = walkCommands(root_, arguments);
    Command& command = *walk.command;
    // A word the walk could not descend with names no child: at the root or below, a typo must not fall
    // through to the group's help and a success status.
    if (command.isGroup() || &command == &root_) {
      if (auto word = firstWord(command, walk.rest)) return unknownCommand(command, *word);
    }
    auto positional = command.rawArguments ? walk.rest : parseFlags(flagScopeOf(command), walk.rest);
    if (!positional) return reject(command, positional.error());
    // Help comes before the argument and required-flag checks, so "--help" works on an incomplete
    // command line. A node without an action also ends here, so an empty action is not called.
    if (command.helpRequested_ || !command.runnable()) {
      io_.out << command.helpText();
      return {};
    }
    if (auto status = command.args.check(command, *positional); !status)
      return reject(command, status.error());
    if (auto status = checkRequired(command); !status) return reject(command, status.error());
    if (auto status = command.action(*positional, io_); !status) return reject(command, status.error());
    return {};
  }

 private:
  // Finds the first argument that is neither a flag nor a flag's value: if --host takes a value,
  // {"--host", "x", "repos"} gives "repos". After "--" the next argument counts whatever it looks
  // like, and a lone "-" is a word too.
  static std::optional<std::string> firstWord(const Command& command, const std::vector<std::string>& rest) {
    FlagScope scope = flagScopeOf(command);
    for (size_t i = 0; i < rest.size(); ++i) {
      if (rest[i] == "--") return i + 1 < rest.size() ? std::optional(rest[i + 1]) : std::nullopt;
      if (rest[i].size() > 1 && rest[i][0] == '-') {
        if (scope.consumesNext(rest[i])) ++i;
        continue;
      }
      return rest[i];
    }
    return std::nullopt;
  }

  // Points to --help in place of the usage text that reject writes; the returned Error carries the
  // suggestions as well.
  Status unknownCommand(const Command& group, const std::string& word) {
    std::string message =
        fmt::format("unknown command {} for {}", goQuote(word), goQuote(group.commandPath()));
    auto suggestions = suggestionsFor(group, word);
    if (!suggestions.empty()) {
      message += "\n\nDid you mean this?\n";
      for (auto& suggestion : suggestions) message += "\t" + suggestion + "\n";
    }
    io_.err << "Error: " << message << "\n"
            << "Run '" << group.commandPath() << " --help' for usage.\n";
    return fail(Error(message));
  }

  // Looks at the changed mark, not the value, so passing a flag its default still satisfies the
  // rule. A required name that is not in scope counts as missing.
  static Status checkRequired(const Command& command) {
    FlagScope scope = flagScopeOf(command);
    std::vector<std::string> missing;
    for (auto& name : command.requiredFlags_)
      if (const Flag* flag = scope.find(name); !flag || !flag->changed) missing.push_back(name);
    if (missing.empty()) return {};
    std::ranges::sort(missing);
    std::string names = missing[0];
    // The format string below supplies the outer quotes and this the inner ones, so host and port
    // come out as "host", "port".
    for (size_t i = 1; i < missing.size(); ++i) names += "\", \"" + missing[i];
    return failf("required flag(s) \"{}\" not set", names);
  }

  Status reject(const Command& command, Error error) {
    io_.err << "Error: " << error.message() << "\n";
    if (!command.suppressUsageOnError) io_.err << command.usageText() << "\n";
    return fail(std::move(error));
  }

  Command& root_;
  Io& io_;
};

// Each built-in is added only when no child answers to its word by name or alias, so a tree can
// supply its own.
Status Command::execute(const std::vector<std::string>& arguments, Io& io) {
  if (!findChild("help")) addHelpCommand(*this);
  if (!findChild("completion")) addCompletionCommands(*this);
  if (!findChild("__man")) addManPageCommand(*this);
  return Runner(*this, io).run(arguments);
}

}  // namespace korva::cli
