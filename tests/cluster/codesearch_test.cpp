/*
 * Runs the repository listing and the search against a fake Sourcebot server, then compares the
 * printed text and the recorded requests. The fixture copies the server's client settings into the
 * command's environment and points HOME at a temporary directory. A test loads repositories or
 * files into the fake, runs a command, and reads io.out or requests(). Output gathers in one
 * buffer, so two commands in a test are compared as one text.
 */
#include "cluster/codesearch.h"

#include <gtest/gtest.h>

#include "support/fake_sourcebot.h"
#include "support/io_capture.h"
#include "support/temp_dir.h"

namespace korva::cluster {
namespace {

using testing::FakeSourcebot;

class Codesearch : public ::testing::Test {
 protected:
  Codesearch() {
    for (const auto& [name, value] : sourcebot.clientEnv()) io.env.set(name, value);
    // The token can also be read from a file under HOME; an empty home keeps a real one on the
    // machine out of the tests.
    io.env.set("HOME", home.path());
  }
  Status search(const std::string& query, CodesearchSearchOptions opts = {}) {
    return runCodesearchSearch({sourcebot.host()}, opts, {query}, io.io);
  }

  testing::CapturedIo io;
  testing::TempDir home;
  FakeSourcebot sourcebot;
};

// The first name has 32 characters and gets 18 spaces of padding, then the two that separate the
// columns. The second is longer than 50, so it is printed whole with just those two.
TEST_F(Codesearch, ReposArePaddedToFiftyCharacters) {
  sourcebot.addRepo({"forgejo.korva.internal/team/tool", "https://forge.example/team/tool"});
  sourcebot.addRepo({"forgejo.korva.internal/a-very-long-organisation-name/and-a-long-repo", "https://x/y"});
  ASSERT_TRUE(runCodesearchRepos({sourcebot.host()}, io.io));
  EXPECT_EQ(io.out.str(),
            "forgejo.korva.internal/team/tool                    https://forge.example/team/tool\n"
            "forgejo.korva.internal/a-very-long-organisation-name/and-a-long-repo  https://x/y\n");
  EXPECT_EQ(sourcebot.requests().at(0).headers.get("X-Sourcebot-Api-Key"), FakeSourcebot::kApiKey);
}

TEST_F(Codesearch, NoReposAndNoResults) {
  ASSERT_TRUE(runCodesearchRepos({sourcebot.host()}, io.io));
  ASSERT_TRUE(search("anything"));
  EXPECT_EQ(io.out.str(), "No repositories indexed.\nNo results.\n");
}

// A limit of zero is left out of the JSON rather than sent as 0. Untouched options are not all
// zero: they send 5 matches and 10 files but no contextLines. The second query sets both limits to
// 0, so context alone remains.
TEST_F(Codesearch, RequestBodyLeavesZeroLimitsOut) {
  ASSERT_TRUE(search("a \"b\"", {}));
  ASSERT_TRUE(search("x", {.matches = 0, .context = 3, .files = 0}));
  auto sent = sourcebot.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].body, R"({"query":"a \"b\"","matches":5,"maxFileCount":10})");
  EXPECT_EQ(sent[1].body, R"({"query":"x","contextLines":3})");
  EXPECT_EQ(sent[0].headers.get("Content-Type"), "application/json");
}

// A chunk is labelled with its matching line if it has one, so the chunk starting at 10 prints
// L12; without one its first line is used, hence L40. Newlines at the end of a chunk are trimmed,
// and an empty language or address drops its part of the heading.
TEST_F(Codesearch, FilesWithTheirChunks) {
  sourcebot.addFile({"src/relay.cpp",
                     "forgejo.korva.internal/team/tool",
                     "C++",
                     "https://sb/relay.cpp",
                     {{"int relayCall() {\n", 10, {12}}, {"  // relayCall again\n  return 0;\n\n", 40, {}}}});
  sourcebot.addFile(
      {"docs/relay.txt", "forgejo.korva.internal/team/docs", "", "", {{"see relayCall", 3, {3}}}});
  // Given in nanoseconds and cut down to whole milliseconds, so 1,999,999 prints as 1ms, not 2ms.
  sourcebot.setDuration(1'999'999);
  ASSERT_TRUE(search("relaycall", {.stats = true}));
  EXPECT_EQ(io.out.str(),
            "# 3 match(es) across 2 file(s)\n\n"
            "## src/relay.cpp  [forgejo.korva.internal/team/tool]  (C++)\n"
            "   https://sb/relay.cpp\n"
            "   L12: int relayCall() {\n"
            "   L40:   // relayCall again\n  return 0;\n"
            "\n"
            "## docs/relay.txt  [forgejo.korva.internal/team/docs]\n"
            "   L3: see relayCall\n"
            "\n"
            "# stats: 2 files shown / 2 total, 3 matches, 1ms, exhaustive=true\n");
}

// The heading counts all three files although two are listed, and exhaustive=false in the stats
// goes with the truncation note.
TEST_F(Codesearch, TruncatedResultsSayHowToSeeMore) {
  for (int i = 0; i < 3; ++i) sourcebot.addFile({"f" + std::to_string(i), "r", "Go", "", {{"TODO", 1, {1}}}});
  ASSERT_TRUE(search("todo", {.files = 2, .stats = true}));
  EXPECT_EQ(io.out.str(),
            "# 3 match(es) across 3 file(s) (results truncated \u2014 use --files or narrow your query)\n\n"
            "## f0  [r]  (Go)\n   L1: TODO\n\n## f1  [r]  (Go)\n   L1: TODO\n\n"
            "# stats: 2 files shown / 3 total, 3 matches, 0ms, exhaustive=false\n");
}

TEST_F(Codesearch, Failures) {
  // Answers with an object where the command expects an array, so decoding fails although the HTTP
  // status is 200.
  sourcebot.server().on("GET", "/api/repos", testing::jsonResponse(200, R"({"repos":[]})"));
  auto shape = runCodesearchRepos({sourcebot.host()}, io.io);
  ASSERT_FALSE(shape);
  EXPECT_TRUE(shape.error().message().starts_with("parsing response: json: cannot unmarshal object"))
      << shape.error().message();

  io.env.set("SOURCEBOT_TOKEN", "wrong");
  auto denied = search("x");
  ASSERT_FALSE(denied);
  EXPECT_EQ(
      denied.error().message(),
      R"(Sourcebot returned HTTP 401: {"errorCode":"NOT_AUTHENTICATED","message":"Not authenticated","statusCode":401})");

  // An empty variable counts as no token, and the temporary home has no token file to fall back
  // on.
  io.env.set("SOURCEBOT_TOKEN", "");
  auto missing = search("x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(
      missing.error().message(),
      "no Sourcebot token found; set SOURCEBOT_TOKEN or write token to ~/.config/korva/sourcebot-token");
  // The two requests are the listing and the refused search; without a token the command stops
  // before sending anything.
  EXPECT_EQ(sourcebot.requests().size(), 2u);
}

}  // namespace
}  // namespace korva::cluster
