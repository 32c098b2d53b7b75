/*
 * Checks the man pages made from a command tree, first as text from manPage() and then as files
 * written by the __man command. The fixture adds only grp and its children; __man and the
 * completion entry come from the root itself. Both routes must agree, so the file for grp is
 * compared with the text manPage() returns.
 */
#include "cli/man_page.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "support/temp_dir.h"

namespace korva::cli {
namespace {

class ManPages : public ::testing::Test {
 protected:
  ManPages() : root("tool", "A tool") {
    Command& group = root.addCommand("grp", "A group");
    Command& make = group.addCommand("make <name>", "Make something");
    // Holds what roff would misread: a leading dot or single quote starts a request, and a
    // backslash starts an escape. The page must show them as \&., \&' and \e.
    make.longDescription = "Makes a thing.\n.not a request\n'not one either\nA path like C:\\dir stays.";
    make.action = [](const std::vector<std::string>&, Io&) -> Status { return {}; };
    Command& secret = group.addCommand("secret", "Hidden");
    secret.hidden = true;
    // Gives secret the same action as make, so hidden is what keeps it off the page. The make
    // reference is used after a sibling was added and must still be valid.
    secret.action = make.action;
  }

  Status run(std::vector<std::string> args) {
    std::istringstream in;
    std::ostringstream out, err;
    MapEnvironment env;
    SystemClock clock;
    Io io{in, out, err, env, clock};
    return root.execute(args, io);
  }

  Command root;
};

TEST_F(ManPages, FamilyPageHoldsEveryVisibleCommandsHelpEscapedForRoff) {
  const Command& group = *root.findChild("grp");
  EXPECT_EQ(manPageName(group), "tool-grp.1");
  std::string page = manPage(group);
  EXPECT_TRUE(page.starts_with(".TH \"TOOL-GRP\" \"1\"")) << page;
  EXPECT_NE(page.find(".SH NAME\ntool-grp \\- A group\n"), std::string::npos) << page;
  EXPECT_NE(page.find(".SS \"tool grp make\"\n.nf\nMakes a thing.\n\\&.not a request\n\\&'not one either\n"
                      "A path like C:\\edir stays.\n\nUsage:\n  tool grp make <name> [flags]\n"),
            std::string::npos)
      << page;
  EXPECT_EQ(page.find("secret"), std::string::npos) << page;
  EXPECT_NE(page.find(".SH SEE ALSO\n.BR tool (1)\n"), std::string::npos) << page;
}

TEST_F(ManPages, ManCommandWritesTheRootPageAndOnePerFamilyButNoneForHelp) {
  testing::TempDir dir;
  ASSERT_TRUE(run({"__man", dir.file("man")}));
  std::string rootPage = testing::readFile(dir.file("man/tool.1"));
  // Entries in SEE ALSO are separated by commas, with none after the last.
  EXPECT_NE(rootPage.find(".BR tool-completion (1),\n.BR tool-grp (1)\n"), std::string::npos) << rootPage;
  EXPECT_EQ(testing::readFile(dir.file("man/tool-grp.1")), manPage(*root.findChild("grp")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("man/tool-help.1")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("man/tool-__man.1")));
}

TEST_F(ManPages, ManCommandReportsADirectoryItCannotCreate) {
  testing::TempDir dir;
  // A regular file in the middle of the path makes creating the directory below it fail.
  testing::writeFile(dir.file("file"), "x");
  Status status = run({"__man", dir.file("file/man")});
  ASSERT_FALSE(status);
  EXPECT_NE(status.error().message().find("not a directory"), std::string::npos) << status.error().message();
}

}  // namespace
}  // namespace korva::cli
