// `search` and `codesearch` through the binary, against a fake Typesense and a fake Sourcebot over HTTPS.
#include <gtest/gtest.h>

#include "support/fake_sourcebot.h"
#include "support/fake_typesense.h"
#include "support/run_korva.h"
#include "support/stalled_server.h"

namespace korva::testing {
namespace {

// Checks two search commands by their exact output and by the number of requests that reach the
// fake servers, which shows which runs were refused before anything was sent. The tokens and the
// trust in the test certificate come from the environment passed to each run, so leaving a
// variable out is how a test provokes the matching failure. In the first command a failing
// collection is a warning as long as another one answers, and an error when none does.
TEST(SearchCli, PrintsHitsWarnsAndFails) {
  FakeTypesense typesense;
  typesense.add("forgejo_issues", {{{"repo", "team/tool"},
                                    {"kind", "issue"},
                                    {"title", "Relay timeout"},
                                    {"state", "open"},
                                    {"url", "https://forge.example/team/tool/issues/4"}}});
  // Exists but is empty, unlike the Jellyfin collection, which is never added and therefore
  // answers 404. The test needs both to tell "no results" from "could not be searched".
  typesense.add("audiobookshelf_items", {});
  std::map<std::string, std::string> env = {{"TYPESENSE_API_KEY", FakeTypesense::kApiKey}};

  KorvaRun run = runKorva({"search", "relay", "--host", typesense.hostPort()}, env);
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.out,
            "## Forgejo issues/PRs (1 result(s))\n\n"
            "  [team/tool/issue] Relay timeout (open)\n  https://forge.example/team/tool/issues/4\n\n");
  // The failure of one collection goes to standard error and leaves the status at 0, because the
  // others were searched.
  EXPECT_EQ(run.err, "warn: Jellyfin media: Typesense returned HTTP 404: {\"message\":\"Not found.\"}\n");

  KorvaRun empty = runKorva({"search", "--abs", "nothing", "--host", typesense.hostPort()}, env);
  EXPECT_EQ(empty.exitStatus, 0) << empty.err;
  EXPECT_EQ(empty.out, "No results.\n");

  // Limited to the missing collection, nothing is left that could be searched, so the same warning
  // now ends in status 1.
  KorvaRun failed = runKorva({"search", "--jellyfin", "relay", "--host", typesense.hostPort()}, env);
  EXPECT_EQ(failed.exitStatus, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_TRUE(failed.err.starts_with(
      "warn: Jellyfin media: Typesense returned HTTP 404: {\"message\":\"Not found.\"}\n"
      "Error: no collection could be searched\nUsage:\n  korva search <query> [flags]\n"))
      << failed.err;

  KorvaRun noToken = runKorva({"search", "relay", "--host", typesense.hostPort()});
  EXPECT_EQ(noToken.exitStatus, 1);
  EXPECT_TRUE(
      noToken.err.ends_with("\nno Typesense token found; set TYPESENSE_API_KEY or write token to "
                            "~/.config/korva/typesense-token\n"))
      << noToken.err;

  KorvaRun twoArgs = runKorva({"search", "a", "b"}, env);
  EXPECT_EQ(twoArgs.exitStatus, 1);
  EXPECT_TRUE(twoArgs.err.starts_with("Error: accepts 1 arg(s), received 2\n")) << twoArgs.err;
  // Three searches from the first run, one from --abs and one from --jellyfin; the runs without a
  // token and with two arguments send none.
  EXPECT_EQ(typesense.searches().size(), 5u);
}

// The collections are asked at the same time: a Typesense that never answers costs one time limit.
TEST(SearchCli, AHostThatNeverAnswersCostsOneTimeLimit) {
  StalledServer stalled;
  const auto started = std::chrono::steady_clock::now();
  KorvaRun run = runKorva(KorvaInvocation{{"search", "relay", "--host", stalled.host()},
                                          {{"TYPESENSE_API_KEY", FakeTypesense::kApiKey}}},
                          std::chrono::seconds(60));
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(run.exitStatus, 1);
  for (const char* label : {"warn: Forgejo issues/PRs: ", "warn: Jellyfin media: ", "warn: AudiobookShelf: "})
    EXPECT_NE(run.err.find(label), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("Error: no collection could be searched\n"), std::string::npos) << run.err;
  // The bound separates the two cases as long as one time limit stays below 25 seconds and three
  // in a row exceed it.
  EXPECT_LT(took, std::chrono::seconds(25)) << "the collections were asked one after another";
}

TEST(CodesearchCli, ReposAndSearchOverHttps) {
  FakeSourcebot sourcebot;
  sourcebot.addRepo({"forgejo.korva.internal/team/tool", "https://forge.example/team/tool"});
  sourcebot.addFile(
      {"src/main.cpp", "forgejo.korva.internal/team/tool", "C++", "", {{"int main() {}\n", 7, {}}}});
  // Given in nanoseconds: 42000000 appears as 42ms in the stats line.
  sourcebot.setDuration(42'000'000);
  auto env = sourcebot.clientEnv();

  KorvaRun repos = runKorva({"codesearch", "repos", "--host", sourcebot.host()}, env);
  EXPECT_EQ(repos.exitStatus, 0) << repos.err;
  EXPECT_EQ(repos.out,
            "forgejo.korva.internal/team/tool                    https://forge.example/team/tool\n");

  // Here --host stands before the subcommand and in the other runs after it; both places must
  // work.
  KorvaRun search = runKorva(
      {"codesearch", "--host", sourcebot.host(), "search", "main", "--context", "2", "--stats"}, env);
  EXPECT_EQ(search.exitStatus, 0) << search.err;
  EXPECT_EQ(search.out,
            "# 1 match(es) across 1 file(s)\n\n"
            "## src/main.cpp  [forgejo.korva.internal/team/tool]  (C++)\n   L7: int main() {}\n\n"
            "# stats: 1 files shown / 1 total, 1 matches, 42ms, exhaustive=true\n");
  // The context of 2 comes from the command line; 5 matches and 10 files are what is sent when no
  // flag sets them.
  EXPECT_EQ(sourcebot.requests().back().body,
            R"({"query":"main","matches":5,"contextLines":2,"maxFileCount":10})");

  KorvaRun extra = runKorva({"codesearch", "repos", "extra", "--host", sourcebot.host()}, env);
  EXPECT_EQ(extra.exitStatus, 1);
  EXPECT_TRUE(extra.err.starts_with("Error: unknown command \"extra\" for \"korva codesearch repos\"\n"))
      << extra.err;

  // Without the test CA the fake's certificate is refused.
  KorvaRun untrusted = runKorva({"codesearch", "repos", "--host", sourcebot.host()},
                                {{"SOURCEBOT_TOKEN", FakeSourcebot::kApiKey}});
  // The token is present in this run, so the refusal comes from the certificate and not from a
  // missing login.
  EXPECT_EQ(untrusted.exitStatus, 1);
  EXPECT_TRUE(untrusted.err.starts_with("Error: Get \"https://" + sourcebot.host() + "/api/repos\": "))
      << untrusted.err;
  // Just the first two runs count: the extra argument is rejected before any request, and the
  // untrusted connection fails before one is sent.
  EXPECT_EQ(sourcebot.requests().size(), 2u);
}

}  // namespace
}  // namespace korva::testing
