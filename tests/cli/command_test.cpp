/*
 * Runs whole command lines against a small command tree held in memory and compares the returned
 * status and the exact text of both streams. The fixture builds root, group and leaf anew for each
 * test and registers flags that store into its own strings. run() wraps string streams in an Io
 * and passes the words to execute(), which finds the command, parses the flags and calls the
 * leaf's action. The action prints host and title from the fixture, so its line shows which flag
 * values arrived.
 */
#include "cli/command.h"

#include <gtest/gtest.h>

#include <sstream>

namespace korva::cli {
namespace {

// A small tree run in-process: what a run printed and returned.
struct Outcome {
  Status status;
  std::string out, err;
};

class CommandTree : public ::testing::Test {
 protected:
  CommandTree() : root("tool", "A tool") {
    Command& group = root.addCommand("grp", "A group");
    group.persistentFlags().addString("host", &host, "default.example", "host name");
    Command& make = group.addCommand("make <name>", "Make something");
    make.args = ArgRule::exactly(1);
    make.flags().addString("title", &title, "", "title");
    make.flags().addString("body", &body, "", "body");
    make.markRequired("title");
    make.markRequired("body");
    // Captures this and reads the strings at call time, after parsing has filled them; the fixture
    // must therefore stay at one address.
    make.action = [this](const std::vector<std::string>& args, Io& io) -> Status {
      io.out << "made " << args[0] << " on " << host << " titled " << title << "\n";
      return {};
    };
  }

  Outcome run(std::vector<std::string> args) {
    std::istringstream in;
    std::ostringstream out, err;
    // Left empty, so variables of the machine running the tests have no influence.
    MapEnvironment env;
    SystemClock clock;
    Io io{in, out, err, env, clock};
    Status status = root.execute(args, io);
    return {status, out.str(), err.str()};
  }

  Command root;
  std::string host, title, body;
};

TEST_F(CommandTree, PersistentFlagsReachCommandsBelowTheirGroupFromAnyPosition) {
  Outcome r = run({"grp", "--host", "h.example", "make", "x", "--title=T", "--body", "B"});
  ASSERT_TRUE(r.status) << r.err;
  EXPECT_EQ(r.out, "made x on h.example titled T\n");
  EXPECT_EQ(r.err, "");
}

// The expected order is by flag name: body comes before title although title was added and marked
// first.
TEST_F(CommandTree, NamesEveryMissingRequiredFlagInOrder) {
  Outcome r = run({"grp", "make", "x"});
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(), "required flag(s) \"body\", \"title\" not set");
  EXPECT_TRUE(
      r.err.starts_with("Error: required flag(s) \"body\", \"title\" not set\nUsage:\n  tool grp make <name> "
                        "[flags]\n"))
      << r.err;
  EXPECT_EQ(r.out, "");
}

// The description column is worked out per section. Under Flags, "--title string" is the longest
// entry and gets three spaces, "--body string" four; "--host string" under Global Flags gets three
// again.
TEST_F(CommandTree, UsageShowsInheritedFlagsApart) {
  Outcome r = run({"grp", "make", "--help"});
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.out,
            "Make something\n\n"
            "Usage:\n  tool grp make <name> [flags]\n\n"
            "Flags:\n"
            "      --body string    body\n"
            "  -h, --help           help for make\n"
            "      --title string   title\n\n"
            "Global Flags:\n"
            "      --host string   host name (default \"default.example\")\n");
}

TEST_F(CommandTree, HelpCommandFindsTheTopicOrListsTheRoot) {
  Outcome topic = run({"help", "grp", "make"});
  ASSERT_TRUE(topic.status);
  EXPECT_TRUE(topic.out.starts_with("Make something\n\nUsage:\n  tool grp make <name> [flags]\n"))
      << topic.out;

  // An unknown topic still succeeds and prints to the normal output, unlike an unknown command.
  Outcome unknown = run({"help", "nothing"});
  ASSERT_TRUE(unknown.status);
  EXPECT_TRUE(unknown.out.starts_with("Unknown help topic [`nothing`]\nUsage:\n  tool [command]\n"))
      << unknown.out;
}

TEST_F(CommandTree, SuggestsCloseAndPrefixedWordsForAnUnknownRootWord) {
  Outcome r = run({"gr"});
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.err,
            "Error: unknown command \"gr\" for \"tool\"\n\nDid you mean this?\n\tgrp\n\n"
            "Run 'tool --help' for usage.\n");
  // With no close word, the whole suggestion block goes, including its blank line.
  Outcome far = run({"zzzzzz"});
  EXPECT_EQ(far.err, "Error: unknown command \"zzzzzz\" for \"tool\"\nRun 'tool --help' for usage.\n");
}

TEST_F(CommandTree, CompletesWordsAliasesAndFlags) {
  root.findChild("grp")->findChild("make")->aliases = {"mk"};
  EXPECT_EQ(run({"__complete", "grp", "m"}).out, "make\nmk\n");
  EXPECT_EQ(run({"__complete", "grp", "make", "--t"}).out, "--title\n");
  // Flags of the command itself and those inherited from the group are offered together.
  EXPECT_EQ(run({"__complete", "grp", "make", "--h"}).out, "--help\n--host\n");
  EXPECT_EQ(run({"__complete", "grp", "--host", ""}).out, "");  // a flag's value is not a command word
}

}  // namespace
}  // namespace korva::cli
