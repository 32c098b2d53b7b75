// Shell completion: each script asks the program itself (`korva __complete <words…> <partial>`) for the
// candidates, so completion always follows the real command tree.
#include <string_view>

#include "cli/tree_walk.h"

namespace korva::cli {
namespace {

// fmt replaces {0} with the program name, so the shell's own braces are doubled. "$cur" is quoted
// and therefore passed even when empty, which keeps the partial word last: "korva ci st" leads to
// "korva __complete ci st". IFS is a newline alone because the candidates arrive one per line.
constexpr std::string_view bashScript = R"(# bash completion for {0}
_{0}_complete() {{
    local cur="${{COMP_WORDS[COMP_CWORD]}}"
    local IFS=$'\n'
    COMPREPLY=($({0} __complete "${{COMP_WORDS[@]:1:COMP_CWORD-1}}" "$cur" 2>/dev/null))
}}
complete -o default -F _{0}_complete {0}
)";

// zsh looks for #compdef on the first line of a completion file, so the text starts right after
// the parenthesis. The words array counts from 1 with the program first, hence the slice from 2;
// the :# pattern drops empty entries.
constexpr std::string_view zshScript = R"(#compdef {0}
_{0}() {{
    local -a candidates
    candidates=("${{(@f)$({0} __complete "${{(@)words[2,CURRENT-1]}}" "${{words[CURRENT]}}" 2>/dev/null)}}")
    compadd -- ${{candidates:#}}
}}
compdef _{0} {0}
)";

// The tokens before the cursor are passed without the program name, and -f turns off file name
// suggestions.
constexpr std::string_view fishScript = R"(# fish completion for {0}
function __{0}_complete
    set -l tokens (commandline -opc)
    set -e tokens[1]
    {0} __complete $tokens (commandline -ct) 2>/dev/null
end
complete -c {0} -f -a '(__{0}_complete)'
)";

// The command elements include the word being typed unless it is empty, so it is cut off here and
// passed separately. A single word needs the explicit empty array, because 0..-1 counts downwards
// in PowerShell and would still pick elements.
constexpr std::string_view powershellScript = R"(# powershell completion for {0}
Register-ArgumentCompleter -Native -CommandName '{0}' -ScriptBlock {{
    param($wordToComplete, $commandAst, $cursorPosition)
    $words = @($commandAst.CommandElements | Select-Object -Skip 1 | ForEach-Object {{ $_.ToString() }})
    if ($wordToComplete -ne '' -and $words.Count -gt 0) {{
        $words = if ($words.Count -gt 1) {{ $words[0..($words.Count - 2)] }} else {{ @() }}
    }}
    & '{0}' __complete @words $wordToComplete 2>$null | ForEach-Object {{
        [System.Management.Automation.CompletionResult]::new($_, $_, 'ParameterValue', $_)
    }}
}}
)";

// The words that may follow `words`, starting with `partial`.
std::vector<std::string> candidates(Command& root, std::vector<std::string> words,
                                    const std::string& partial) {
  WalkResult walk = walkCommands(root, words);
  std::vector<std::string> result;
  auto offer = [&](const std::string& word) {
    // An empty partial is a prefix of every word, so nothing is filtered out then.
    if (word.starts_with(partial)) result.push_back(word);
  };
  if (partial.starts_with("-")) {
    // Follows the flag scope: a node's own flags apply to that node alone, while persistent flags
    // are collected from it up to the root.
    for (const Command* node = walk.command; node; node = node->parent()) {
      if (node == walk.command)
        for (const Flag* flag : node->flags().sorted()) offer("--" + flag->name);
      for (const Flag* flag : node->persistentFlags().sorted()) offer("--" + flag->name);
    }
    return result;
  }
  FlagScope scope = flagScopeOf(*walk.command);
  if (!walk.rest.empty() && scope.consumesNext(walk.rest.back())) return result;  // a flag's value
  for (const Command* child : walk.command->sortedChildren()) {
    offer(child->name());
    for (auto& alias : child->aliases) offer(alias);
  }
  return result;
}

}  // namespace

void addCompletionCommands(Command& root) {
  Command& completion =
      root.addCommand("completion", "Generate the autocompletion script for the specified shell");
  completion.longDescription = fmt::format(
      "Generate the autocompletion script for {0} for the specified shell.\n"
      "See each sub-command's help for details on how to use the generated script.",
      root.name());
  struct Shell {
    const char* name;
    std::string_view script;
    const char* howTo;
  };
  // Static because the actions below keep a reference to their entry and run after this function
  // has returned.
  static constexpr Shell shells[] = {
      {"bash", bashScript,
       "To load completions in your current shell session:\n\n\tsource <({0} completion bash)"},
      {"zsh", zshScript,
       "To load completions in your current shell session:\n\n\tsource <({0} completion zsh)"},
      {"fish", fishScript,
       "To load completions in your current shell session:\n\n\t{0} completion fish | source"},
      {"powershell", powershellScript,
       "To load completions in your current shell session:\n\n\t{0} completion powershell | Out-String | "
       "Invoke-Expression"},
  };
  for (const Shell& shell : shells) {
    Command& command = completion.addCommand(
        shell.name, fmt::format("Generate the autocompletion script for {}", shell.name));
    command.longDescription =
        fmt::format("Generate the autocompletion script for the {} shell.\n\n", shell.name) +
        fmt::format(fmt::runtime(shell.howTo), root.name());
    command.args = ArgRule::none();
    command.action = [&root, &shell](const std::vector<std::string>&, Io& io) -> Status {
      io.out << fmt::format(fmt::runtime(shell.script), root.name());
      return {};
    };
  }

  Command& complete = root.addCommand("__complete", "List the completions of the last word");
  complete.hidden = true;
  // The words belong to the command line being completed, so they must not be parsed here: a
  // half-typed "--he" would be rejected as an unknown flag.
  complete.rawArguments = true;
  complete.action = [&root](const std::vector<std::string>& args, Io& io) -> Status {
    std::vector<std::string> words(args);
    std::string partial;
    // {"ci", "st"} splits into the words {"ci"} and the partial "st"; with no arguments both stay
    // empty.
    if (!words.empty()) {
      partial = words.back();
      words.pop_back();
    }
    for (auto& candidate : candidates(root, words, partial)) io.out << candidate << "\n";
    return {};
  };
}

}  // namespace korva::cli
