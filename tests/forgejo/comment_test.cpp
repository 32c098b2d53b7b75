/*
 * Checks the command that posts a comment on an issue or pull request, from its arguments to the
 * JSON the forge receives. runComment settles the body and the target first and sends a single
 * POST; on success it prints the id from the answer. The fixture's fake forge records requests, so
 * a test can also show that nothing was sent.
 */
#include "forgejo/comment.h"

#include <gtest/gtest.h>

#include "support/fake_forgejo.h"
#include "support/io_capture.h"

namespace korva::forgejo {
namespace {

using testing::CapturedIo;
using testing::FakeForgejo;
using testing::jsonResponse;

class CommentCommand : public ::testing::Test {
 protected:
  // The two repositories answer with different ids, so the printed id tells which one was
  // addressed.
  CommentCommand() {
    forge.on("POST", "repos/team/tool/issues/5/comments",
             jsonResponse(201, testing::commentJson({.id = 9001, .body = "whatever"})));
    forge.on("POST", "repos/owner/name/issues/5/comments",
             jsonResponse(201, testing::commentJson({.id = 17})));
  }

  FakeForgejo forge;
};

TEST_F(CommentCommand, PostsTheBodyAndPrintsTheId) {
  CapturedIo io;
  io.env = forge.clientEnvironment();
  ASSERT_TRUE(runComment({forge.host(), "team/tool", "Looks <good> & done", false}, {"5"}, io.io));
  EXPECT_EQ(io.out.str(), "9001\n");
  auto requests = forge.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, R"({"body":"Looks \u003cgood\u003e \u0026 done"})");
  EXPECT_EQ(requests[0].headers.get("Authorization"), "token forgejo-token");
}

TEST_F(CommentCommand, TwoArgumentsNameTheRepositoryOverTheFlag) {
  // Nothing is registered for other/repo, so following the option would fail.
  CapturedIo io;
  io.env = forge.clientEnvironment();
  ASSERT_TRUE(runComment({forge.host(), "other/repo", "x", false}, {"owner/name", "5"}, io.io));
  EXPECT_EQ(io.out.str(), "17\n");
  EXPECT_EQ(forge.requests().at(0).path, "/api/v1/repos/owner/name/issues/5/comments");
}

TEST_F(CommentCommand, StandardInputIsTheBodyUntrimmed) {
  CapturedIo io;
  io.env = forge.clientEnvironment();
  io.in.str("line one\nline two\n");
  ASSERT_TRUE(runComment({forge.host(), "team/tool", "", true}, {"5"}, io.io));
  // Both newlines survive, the last one included.
  EXPECT_EQ(forge.requests().at(0).body, R"({"body":"line one\nline two\n"})");
}

// These errors are found locally. Giving both body sources is refused before standard input is
// read, and an empty input counts as no body at all.
TEST_F(CommentCommand, RefusesWhatItCannotPost) {
  const struct {
    CommentOptions opts;
    std::string input;
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"", "team/tool", "x", true}, "ignored", {"5"}, "--body and --stdin are mutually exclusive"},
      {{"", "team/tool", "", true}, "", {"5"}, "comment body is empty; use --body or --stdin"},
      {{"", "team/tool", "", false}, "", {"5"}, "comment body is empty; use --body or --stdin"},
      {{"", "team/tool", "x", false}, "", {"abc"}, "issue must be a positive integer, got \"abc\""},
      {{"", "team/tool", "x", false}, "", {"a/b", "-1"}, "issue must be a positive integer, got \"-1\""},
  };
  for (const auto& c : cases) {
    CapturedIo io;
    io.env = forge.clientEnvironment();
    io.in.str(c.input);
    CommentOptions opts = c.opts;
    // The table leaves the host empty because the fake's address is known only at run time.
    opts.host = forge.host();
    auto status = runComment(opts, c.args, io.io);
    ASSERT_FALSE(status) << c.message;
    EXPECT_EQ(status.error().message(), c.message);
    EXPECT_EQ(io.in.tellg(), 0) << "nothing of standard input is consumed: " << c.message;
  }
  EXPECT_TRUE(forge.requests().empty());
}

TEST_F(CommentCommand, ForgejoRefusalIsReportedUnchanged) {
  // The answer ends in a newline that the message below no longer has: surrounding space is
  // trimmed, the rest is kept.
  forge.on("POST", "repos/team/tool/issues/6/comments", jsonResponse(403, "{\"message\":\"locked\"}\n"));
  CapturedIo io;
  io.env = forge.clientEnvironment();
  auto status = runComment({forge.host(), "team/tool", "x", false}, {"6"}, io.io);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "Forgejo returned HTTP 403: {\"message\":\"locked\"}");
  EXPECT_EQ(io.out.str(), "");
}

}  // namespace
}  // namespace korva::forgejo
