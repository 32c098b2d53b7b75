/*
 * Checks how a source URL becomes a pull mirror on Forgejo, from the name taken out of the URL to
 * the migrate request, the printed lines and the errors. The command tests run runMirrorRepo
 * against a fake server, reached through the environment that the fixture hands to the captured
 * streams. The last test calls forgejoMirrorRepo directly with scripted answers, to see how
 * replies are read.
 */
#include "forgejo/mirror.h"

#include <gtest/gtest.h>

#include "support/fake_forgejo.h"
#include "support/fake_forgejo_migrate.h"
#include "support/io_capture.h"

namespace korva::forgejo {
namespace {

using testing::CapturedIo;
using testing::FakeForgejo;
using testing::FakeMigrations;
using testing::jsonResponse;

// The name is what follows the last "/", less one ".git" at its end. So "a.git.git" keeps its
// first ".git", a URL without "/" is taken whole, and a trailing "/" leaves an empty name.
TEST(MirrorName, IsTheLastPieceOfTheUrlWithoutGit) {
  const struct {
    std::string url, name;
  } cases[] = {
      {"https://github.com/google/re2.git", "re2"},
      {"https://github.com/google/re2", "re2"},
      {"git@github.com:fmtlib/fmt.git", "fmt"},
      {"forge:tool.git", "forge:tool"},
      {"https://github.com/google/re2/", ""},
      {"https://example.com/a.git.git", "a.git"},
      {"tool", "tool"},
  };
  for (const auto& c : cases) EXPECT_EQ(mirrorNameFromUrl(c.url), c.name) << c.url;
}

class MirrorRepoCommand : public ::testing::Test {
 protected:
  MirrorRepoCommand() { io.env = forge.clientEnvironment(); }

  // An empty name lets the command derive one from the URL.
  MirrorRepoOptions options(std::string owner, std::string name = "") {
    return {forge.host(), std::move(owner), std::move(name), false, "8h0m0s"};
  }

  FakeForgejo forge;
  // Built on forge, so it has to be declared after it: members are initialised in the order of
  // declaration.
  FakeMigrations migrations{forge};
  CapturedIo io;
};

TEST_F(MirrorRepoCommand, AsksForAPullMirrorAndPrintsTheConfigmapLine) {
  auto opts = options("mirrors");
  opts.privateRepo = true;
  opts.mirrorInterval = "10m";
  ASSERT_TRUE(runMirrorRepo(opts, "https://github.com/google/re2.git", io.io));
  EXPECT_EQ(io.out.str(),
            "Mirrored: https://forge.example/mirrors/re2\n"
            "Add to sourcebot configmap: \"opsowner/re2\"\n");
  auto requests = forge.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/api/v1/repos/migrate");
  // Compared as text, which pins the order of the keys as well. The name "re2" was not given and
  // comes from the URL.
  EXPECT_EQ(requests[0].body,
            R"({"clone_addr":"https://github.com/google/re2.git","repo_name":"re2","repo_owner":"mirrors",)"
            R"("mirror":true,"mirror_interval":"10m","private":true})");
  EXPECT_EQ(requests[0].headers.get("Authorization"), "token forgejo-token");
  EXPECT_EQ(requests[0].headers.get("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].headers.get("Accept"), "application/json");
  EXPECT_EQ(migrations.created(), std::vector<std::string>{"mirrors/re2"});
}

// The first line prints the name as it is; the second puts it in a quoted string, where its own
// quotes need a backslash.
TEST_F(MirrorRepoCommand, AGivenNameWinsAndIsQuotedInTheConfigmapLine) {
  ASSERT_TRUE(runMirrorRepo(options("opsowner", "re2 \"fork\""), "https://github.com/google/re2", io.io));
  EXPECT_EQ(io.out.str(),
            "Mirrored: https://forge.example/opsowner/re2 \"fork\"\n"
            "Add to sourcebot configmap: \"opsowner/re2 \\\"fork\\\"\"\n");
}

TEST_F(MirrorRepoCommand, FailuresAreReportedAndNothingIsPrinted) {
  migrations.addExisting("opsowner/re2");
  // A name that is taken gets a message of its own. The URL ending in "/" yields an empty name,
  // which is sent all the same, and the server's 422 answer is passed on with its body.
  const struct {
    std::string url;
    MirrorRepoOptions opts;
    std::string message;
  } cases[] = {
      {"https://github.com/google/re2.git", options("opsowner"), "repository already exists on Forgejo"},
      {"https://github.com/google/re2/", options("opsowner"),
       R"(Forgejo returned HTTP 422: {"message":"[RepoName]: Required","url":"https://forge.example/api/swagger"})"},
      {"https://github.com/google/re2.git", options(""), "--owner is required"},
  };
  for (const auto& c : cases) {
    auto status = runMirrorRepo(c.opts, c.url, io.io);
    ASSERT_FALSE(status) << c.message;
    EXPECT_EQ(status.error().message(), c.message);
  }
  EXPECT_EQ(io.out.str(), "");
  EXPECT_EQ(forge.requests().size(), 2u) << "the owner check comes before any request";
}

// Token and owner are both missing here, so the message tells which of the two is checked first.
TEST_F(MirrorRepoCommand, TheTokenIsResolvedBeforeTheOwnerIsChecked) {
  CapturedIo bare;  // no FORGEJO_TOKEN, no tea configuration
  auto status = runMirrorRepo(options(""), "https://github.com/google/re2.git", bare.io);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "no token found; set FORGEJO_TOKEN or configure tea");
}

TEST(ForgejoMirrorRepo, ReadsTheAnswerStrictly) {
  FakeForgejo forge;
  // The answers are handed out one per call in this order, so the calls below must keep it. A 201
  // alone is not success: the body must be JSON with fields of the right type.
  forge.on("POST", "repos/migrate",
           {jsonResponse(201, "<html>gateway</html>"), jsonResponse(201, R"({"html_url":7})"),
            jsonResponse(500, "\n  internal error  \n"),
            jsonResponse(201, R"({"full_name":"o/n","html_url":"https://forge.example/o/n"})")});
  auto env = forge.clientEnvironment();
  migrateRepoRequest request{.CloneAddr = "https://x/o/n", .RepoName = "n", .RepoOwner = "o"};
  // The slashes at the end must be dropped before the path is added; the check of rawPath below
  // would show a doubled one.
  std::string base = "https://" + forge.host() + "//";

  auto notJson = forgejoMirrorRepo(env, base, "t", request);
  ASSERT_FALSE(notJson);
  EXPECT_TRUE(notJson.error().message().starts_with("parsing response: json: ")) << notJson.error().message();
  auto wrongType = forgejoMirrorRepo(env, base, "t", request);
  ASSERT_FALSE(wrongType);
  EXPECT_TRUE(wrongType.error().message().starts_with("parsing response: ")) << wrongType.error().message();
  auto serverError = forgejoMirrorRepo(env, base, "t", request);
  ASSERT_FALSE(serverError);
  // Blanks and line ends around the server's text are trimmed before it goes into the message.
  EXPECT_EQ(serverError.error().message(), "Forgejo returned HTTP 500: internal error");
  auto created = forgejoMirrorRepo(env, base, "t", request);
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(created->FullName, "o/n");
  EXPECT_EQ(created->HTMLURL, "https://forge.example/o/n");
  for (const auto& recorded : forge.requests()) EXPECT_EQ(recorded.rawPath, "/api/v1/repos/migrate");
}

}  // namespace
}  // namespace korva::forgejo
