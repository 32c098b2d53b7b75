// The command frame as users see it: help, argument checks, the error path and exit statuses.
#include <gtest/gtest.h>

#include "support/run_korva.h"

namespace korva::testing {
namespace {

// The usage block the frame prints after "Error: " for `agent opened-pr`.
const std::string kOpenedPrUsage =
    "Usage:\n"
    "  korva agent opened-pr <pr> [flags]\n"
    "\n"
    "Flags:\n"
    "      --dispatcher-url string   dispatcher base URL; several, comma-separated, are tried in turn while one "
    "does not act (default \"http://127.0.0.1:18081\")\n"
    "  -h, --help                    help for opened-pr\n"
    "      --slot string             slot name (default: auto-detected from worktree path)\n";

// The command words a group's help lists, in order.
std::vector<std::string> listedCommands(const std::string& help) {
  // Stays empty when the help has no command section, so a comparison with expected words fails
  // instead of crashing.
  std::vector<std::string> words;
  size_t at = help.find("Available Commands:\n");
  if (at == std::string::npos) return words;
  std::istringstream lines(help.substr(at));
  std::string line;
  // Drops the heading itself. It is not indented, so the loop below would otherwise stop at once.
  std::getline(lines, line);
  // The first line without the two-space indent ends the section. In "  pr   text" the next space
  // is at 4, so the word is the 4 - 2 = 2 characters from position 2. If no space follows, the
  // length becomes huge and substr cuts it at the end of the line.
  while (std::getline(lines, line) && line.starts_with("  "))
    words.push_back(line.substr(2, line.find(' ', 2) - 2));
  return words;
}

TEST(Frame, RootHelpListsEveryCommandInOrder) {
  // The first element spells out its type because the bare braces after it cannot be deduced. It
  // is also the run with no arguments, which must print help and succeed just like the three
  // explicit forms.
  for (auto args : {std::vector<std::string>{}, {"--help"}, {"-h"}, {"help"}}) {
    KorvaRun run = runKorva(args);
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(run.out.starts_with("ZEFA korva monorepo toolkit\n\nUsage:\n  korva [command]\n")) << run.out;
    // The whole list is compared, so a new root command has to be added here in its alphabetical
    // place. "matrix" sorts before "matrix-read" as its prefix.
    EXPECT_EQ(listedCommands(run.out),
              (std::vector<std::string>{"agent",       "artifact",   "ci",      "codesearch",  "comment",
                                        "completion",  "dispatcher", "forgejo", "help",        "issue",
                                        "keycloak",    "logs",       "matrix",  "matrix-read", "matrix-rooms",
                                        "matrix-send", "pr",         "relay",   "search",      "secret",
                                        "version",     "webapp"}));
  }
}

TEST(Frame, GroupsListTheirCommands) {
  // Each pair holds the words to run and the exact commands expected. Aliases stay out of the
  // listing: `pr` shows "list" but not "ls".
  const std::pair<std::vector<std::string>, std::vector<std::string>> cases[] = {
      {{"ci"}, {"logs", "status", "workflow"}},
      {{"ci", "workflow"}, {"list", "run"}},
      {{"agent"}, {"deregister", "done", "opened-pr", "register", "slot-info", "wakeup"}},
      {{"forgejo"}, {"mirror-repo", "provision"}},
      {{"pr"}, {"close", "create", "list", "merge", "view"}},
      {{"completion"}, {"bash", "fish", "powershell", "zsh"}},
  };
  // The groups run bare, without --help, and must still exit with 0.
  for (const auto& [args, words] : cases) {
    KorvaRun run = runKorva(args);
    EXPECT_EQ(run.exitStatus, 0) << args[0];
    EXPECT_EQ(listedCommands(run.out), words) << args.back();
  }
}

TEST(Frame, EveryCommandAnswersHelp) {
  const std::vector<std::string> paths[] = {
      {"agent", "wakeup"},
      {"agent", "register"},
      {"agent", "deregister"},
      {"agent", "slot-info"},
      {"agent", "done"},
      {"agent", "opened-pr"},
      {"artifact", "save"},
      {"ci", "logs"},
      {"ci", "status"},
      {"ci", "workflow", "list"},
      {"ci", "workflow", "run"},
      {"codesearch", "repos"},
      {"codesearch", "search"},
      {"comment"},
      {"dispatcher", "run"},
      {"dispatcher", "broadcast"},
      {"forgejo", "mirror-repo"},
      {"forgejo", "provision"},
      {"issue", "view"},
      {"issue", "list"},
      {"issue", "create"},
      {"keycloak", "add-user"},
      {"logs"},
      {"matrix", "provision"},
      {"matrix-send"},
      {"matrix-read"},
      {"matrix-rooms"},
      {"pr", "create"},
      {"pr", "list"},
      {"pr", "view"},
      {"pr", "merge"},
      {"pr", "close"},
      {"relay", "run"},
      {"search"},
      {"secret", "generate"},
      {"secret", "grant"},
      {"version"},
      {"webapp", "new"},
  };
  for (auto args : paths) {
    // The path is built before --help is appended, so {"pr", "list"} gives "korva pr list" and can
    // be looked up in the usage. `args` is a copy, which makes the append harmless to the table.
    std::string path = "korva";
    for (auto& word : args) path += " " + word;
    args.push_back("--help");
    KorvaRun run = runKorva(args);
    EXPECT_EQ(run.exitStatus, 0) << path;
    EXPECT_EQ(run.err, "") << path;
    // A search rather than a prefix check, as a description may stand before the usage. Argument
    // placeholders and "[flags]" may follow the path on that line.
    EXPECT_NE(run.out.find("Usage:\n  " + path), std::string::npos) << run.out;
  }
}

TEST(Frame, ListAliasesSelectTheListCommands) {
  for (std::string group : {"issue", "pr"}) {
    // Asking through the alias must show the main name in the usage line, with "ls" only under
    // Aliases.
    KorvaRun help = runKorva({group, "ls", "--help"});
    EXPECT_EQ(help.exitStatus, 0);
    EXPECT_NE(help.out.find("Usage:\n  korva " + group + " list [flags]"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("Aliases:\n  list, ls\n"), std::string::npos) << help.out;
  }
}

TEST(Frame, ExactlyMessageWithUsageThenTheMessageAlone) {
  KorvaRun run = runKorva({"agent", "opened-pr"});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.out, "");
  // Here the full text is compared, flag descriptions included. The usage constant already ends in
  // a newline, so the "\n" after it makes the blank line before the repeated message.
  EXPECT_EQ(run.err,
            "Error: accepts 1 arg(s), received 0\n" + kOpenedPrUsage + "\naccepts 1 arg(s), received 0\n");
}

TEST(Frame, CiStatusErrorsCarryNoUsage) {
  // The same mistake as in the test above, yet the two copies of the message must follow each
  // other directly, with no usage between them.
  KorvaRun run = runKorva({"ci", "status"});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "Error: accepts 1 arg(s), received 0\naccepts 1 arg(s), received 0\n");
}

TEST(Frame, ArgumentRuleMessages) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
    std::string usageLine;
  };
  // "x y" is a single argument and must be quoted back whole. `issue create --body b` leaves out
  // the optional repository too, but only the missing title may be reported. The --limit row fixes
  // the number parser's wording exactly.
  const Case cases[] = {
      {{"comment", "a", "b", "c"},
       "accepts between 1 and 2 arg(s), received 3",
       "korva comment [repo] <issue> [flags]"},
      {{"issue", "create", "a", "b"},
       "accepts between 0 and 1 arg(s), received 2",
       "korva issue create [owner/repo] [flags]"},
      {{"matrix-rooms", "extra"},
       "unknown command \"extra\" for \"korva matrix-rooms\"",
       "korva matrix-rooms [flags]"},
      {{"codesearch", "repos", "x y"},
       "unknown command \"x y\" for \"korva codesearch repos\"",
       "korva codesearch repos [flags]"},
      {{"issue", "create", "--body", "b"},
       "required flag(s) \"title\" not set",
       "korva issue create [owner/repo] [flags]"},
      {{"pr", "list", "--bogus"}, "unknown flag: --bogus", "korva pr list [flags]"},
      {{"logs", "--limit", "many"},
       "invalid argument \"many\" for \"--limit\" flag: strconv.ParseInt: parsing \"many\": invalid syntax",
       "korva logs [flags]"},
  };
  for (const Case& c : cases) {
    KorvaRun run = runKorva(c.args);
    EXPECT_EQ(run.exitStatus, 1) << c.message;
    EXPECT_EQ(run.out, "") << c.message;
    EXPECT_TRUE(run.err.starts_with("Error: " + c.message + "\nUsage:\n  " + c.usageLine + "\n")) << run.err;
    // The double newline demands a blank line between the usage and the last message.
    EXPECT_TRUE(run.err.ends_with("\n\n" + c.message + "\n")) << run.err;
  }
}

TEST(Frame, UnknownRootCommandSuggestsAndPointsToHelp) {
  KorvaRun run = runKorva({"agnt"});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.out, "");
  // With a suggestion the message ends in its own newline, so the "\n" added below leaves a blank
  // line before "Run" and another at the very end. The `none` case has no suggestion and no such
  // gaps.
  const std::string message = "unknown command \"agnt\" for \"korva\"\n\nDid you mean this?\n\tagent\n";
  EXPECT_EQ(run.err, "Error: " + message + "\nRun 'korva --help' for usage.\n" + message + "\n");

  // "matrix" is one character shorter than the typed word, and the other three names begin with
  // it. All four must be offered, in this order.
  KorvaRun prefix = runKorva({"matrix-"});
  EXPECT_NE(prefix.err.find("Did you mean this?\n\tmatrix\n\tmatrix-read\n\tmatrix-rooms\n\tmatrix-send\n"),
            std::string::npos)
      << prefix.err;

  KorvaRun none = runKorva({"zzzzzz"});
  EXPECT_EQ(none.err,
            "Error: unknown command \"zzzzzz\" for \"korva\"\nRun 'korva --help' for usage.\n"
            "unknown command \"zzzzzz\" for \"korva\"\n");
}

// A mistyped sub-command must fail, so that `korva pr mrege 3 && deploy` stops; the group alone still
// prints its help.
TEST(Frame, GroupFollowedByAnUnknownWordFailsLikeAnUnknownRootWord) {
  // Only the first unknown word is named; the "3" after it is not mentioned. Both the message and
  // the help hint carry the group's path, "korva pr", rather than the root's.
  KorvaRun typo = runKorva({"pr", "mrege", "3"});
  EXPECT_EQ(typo.exitStatus, 1);
  EXPECT_EQ(typo.out, "");
  const std::string message = "unknown command \"mrege\" for \"korva pr\"\n\nDid you mean this?\n\tmerge\n";
  EXPECT_EQ(typo.err, "Error: " + message + "\nRun 'korva pr --help' for usage.\n" + message + "\n");

  // The unknown word has to be reported even with a flag behind it, and there must be no complaint
  // about --repo, which the group itself is not shown to accept.
  KorvaRun nested = runKorva({"ci", "workflow", "zzzzzz", "--repo", "a/b"});
  EXPECT_EQ(nested.exitStatus, 1);
  EXPECT_EQ(nested.err,
            "Error: unknown command \"zzzzzz\" for \"korva ci workflow\"\n"
            "Run 'korva ci workflow --help' for usage.\n"
            "unknown command \"zzzzzz\" for \"korva ci workflow\"\n");

  KorvaRun group = runKorva({"agent"});
  EXPECT_EQ(group.exitStatus, 0);
  EXPECT_EQ(group.err, "");
  EXPECT_TRUE(
      group.out.starts_with("Agent session utilities (relay registration, wakeup listener)\n\nUsage:\n"
                            "  korva agent [command]\n"))
      << group.out;
  EXPECT_EQ(runKorva({"pr", "--help"}).exitStatus, 0);
}

TEST(Frame, ActionErrorsPrintErrorUsageAndMessage) {
  // The namespace is the part before the slash, here "ns", and it fails the prefix rule. An error
  // raised by the command's own check thus gets the same frame as an argument error.
  KorvaRun run = runKorva({"secret", "generate", "ns/name", "--key", "k"});
  const std::string message =
      "namespace \"ns\" does not begin with \"experimental-\"; this command is restricted to experimental "
      "namespaces (see CLAUDE.md)";
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(run.err.starts_with("Error: " + message + "\nUsage:\n")) << run.err;
  EXPECT_TRUE(run.err.ends_with("\n" + message + "\n")) << run.err;
}

TEST(Frame, CompletionScriptsAskTheProgramForCandidates) {
  for (std::string shell : {"bash", "zsh", "fish", "powershell"}) {
    KorvaRun run = runKorva({"completion", shell});
    EXPECT_EQ(run.exitStatus, 0) << shell;
    // Looks only for the name of the hidden command the script calls back into; the scripts
    // themselves are not run. The calls below test that command directly.
    EXPECT_NE(run.out.find("__complete"), std::string::npos) << shell;
  }
  // The last word is the one being completed and the words before it pick the command. "l" under
  // `pr` matches both "list" and its alias, although help lists only the former.
  EXPECT_EQ(runKorva({"__complete", "pr", "l"}).out, "list\nls\n");
  // An empty last word matches everything, so it returns all of the group's commands.
  EXPECT_EQ(runKorva({"__complete", "ci", ""}).out, "logs\nstatus\nworkflow\n");
  EXPECT_EQ(runKorva({"__complete", "pr", "list", "--re"}).out, "--repo\n");
  EXPECT_EQ(runKorva({"__complete", "logs", "--n"}).out, "--namespace\n");
}

}  // namespace
}  // namespace korva::testing
