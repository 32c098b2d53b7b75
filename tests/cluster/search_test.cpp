/*
 * Runs the search command against a fake Typesense server and checks the requests, the printed
 * results and the warnings. The fixture supplies an API key, a temporary home directory and three
 * empty collections; a test adds documents or scripts an answer, then calls the search helper.
 * Results go to the captured standard output and warnings to standard error, in a fixed collection
 * order even though the requests run at once. A failing collection costs a warning, and the
 * command itself fails when none of those asked could be searched or no token is found.
 */
#include "cluster/search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include "support/fake_typesense.h"
#include "support/io_capture.h"
#include "support/temp_dir.h"

namespace korva::cluster {
namespace {

using nlohmann::json;
using testing::FakeTypesense;

class SearchCommand : public ::testing::Test {
 protected:
  // HOME points into a temporary directory so that a token file belonging to the user running the
  // tests can't influence them. The empty collections let a test fill one and still get a valid
  // answer without hits from the others.
  SearchCommand() {
    io.env.set("TYPESENSE_API_KEY", FakeTypesense::kApiKey);
    io.env.set("HOME", home.path());
    typesense.add("forgejo_issues", {});
    typesense.add("jellyfin_media", {});
    typesense.add("audiobookshelf_items", {});
  }

  Status search(SearchOptions opts, const std::string& query) {
    // Tests that leave the host empty are sent to the fake server; a test that sets one keeps it.
    if (opts.host.empty()) opts.host = typesense.hostPort();
    return runSearch(opts, {query}, io.io);
  }
  // The collections are asked at once, so in no particular order.
  std::vector<std::string> searchedPaths() const {
    std::vector<std::string> paths;
    for (const auto& r : typesense.searches()) paths.push_back(r.path);
    std::ranges::sort(paths);
    return paths;
  }
  // Keyed by path, so the order of arrival doesn't matter. A second search of the same collection
  // would overwrite the first, which is why the number of requests is checked separately.
  std::map<std::string, std::string> queriesByCollection() const {
    std::map<std::string, std::string> queries;
    for (const auto& r : typesense.searches()) queries[r.path] = r.rawQuery;
    return queries;
  }

  testing::CapturedIo io;
  testing::TempDir home;
  FakeTypesense typesense;
};

// Documents with missing or oddly typed fields must still print. Without a repo the label is
// "[/pr]", and without a url its line is left out. The year 1999.9 is cut to 1999, while a year
// that is a string, absent or 0 is omitted along with its parentheses. An author that is a number
// is dropped together with the dash.
TEST_F(SearchCommand, PrintsEachCollectionWithItsPrinter) {
  typesense.add("forgejo_issues", {{{"repo", "team/tool"},
                                    {"kind", "issue"},
                                    {"title", "Relay timeout"},
                                    {"state", "open"},
                                    {"url", "https://forge.example/team/tool/issues/4"},
                                    {"body", "the relay times out"}},
                                   {{"kind", "pr"}, {"title", "Fix relay timeout"}, {"state", "closed"}}});
  typesense.add("jellyfin_media",
                {{{"kind", "Movie"}, {"title", "Relay Race"}, {"year", 1999.9}, {"url", "https://jf/1"}},
                 {{"kind", "Series"}, {"title", "Relay (string year)"}, {"year", "2001"}},
                 {{"kind", "Movie"}, {"title", "Relay (no year)"}},
                 {{"kind", "Movie"}, {"title", "Relay (year 0)"}, {"year", 0}}});
  typesense.add("audiobookshelf_items", {{{"kind", "book"}, {"title", "Relay"}, {"author", "Ann Écrivain"}},
                                         {{"kind", "podcast"}, {"title", "Relay talk"}, {"author", 5}}});
  ASSERT_TRUE(search({}, "relay"));
  EXPECT_EQ(io.out.str(),
            "## Forgejo issues/PRs (2 result(s))\n\n"
            "  [team/tool/issue] Relay timeout (open)\n  https://forge.example/team/tool/issues/4\n\n"
            "  [/pr] Fix relay timeout (closed)\n\n"
            "## Jellyfin media (4 result(s))\n\n"
            "  [Movie] Relay Race (1999)\n  https://jf/1\n\n"
            "  [Series] Relay (string year)\n\n"
            "  [Movie] Relay (no year)\n\n"
            "  [Movie] Relay (year 0)\n\n"
            "## AudiobookShelf (2 result(s))\n\n"
            "  [book] Relay \u2014 Ann \u00c9crivain\n\n"
            "  [podcast] Relay talk\n\n");
  EXPECT_EQ(io.err.str(), "");
  auto sent = typesense.searches();
  ASSERT_EQ(sent.size(), 3u);
  // Each collection is searched in its own fields, and the page size is 10 when the options leave
  // it unset.
  EXPECT_EQ(queriesByCollection(),
            (std::map<std::string, std::string>{
                {"/collections/audiobookshelf_items/documents/search",
                 "per_page=10&q=relay&query_by=title%2Cauthor%2Cdescription"},
                {"/collections/forgejo_issues/documents/search", "per_page=10&q=relay&query_by=title%2Cbody"},
                {"/collections/jellyfin_media/documents/search", "per_page=10&q=relay&query_by=title%2Coverview"},
            }));
  // The header is looked up in lower case here and in mixed case in the token file test, so the
  // lookup must ignore case.
  EXPECT_EQ(sent[0].headers.get("x-typesense-api-key"), FakeTypesense::kApiKey);
}

// Setting any collection flag leaves out those not flagged: jellyfin_media gets no request. When
// the searched collections have no hits, a single line says so instead of empty headings.
TEST_F(SearchCommand, FlagsRestrictTheCollectionsInTableOrder) {
  ASSERT_TRUE(search({.forgejo = true, .abs = true}, "x"));
  EXPECT_EQ(searchedPaths(),
            (std::vector<std::string>{"/collections/audiobookshelf_items/documents/search",
                                      "/collections/forgejo_issues/documents/search"}));
  EXPECT_EQ(io.out.str(), "No results.\n");
}

// The heading shows the total the server reports, 7, while the page size of 3 limits the documents
// that are returned and printed.
TEST_F(SearchCommand, FoundCountsAllMatchesWhileHitsArePerPage) {
  std::vector<json> docs;
  for (int i = 0; i < 7; ++i) docs.push_back({{"kind", "Movie"}, {"title", "Alien " + std::to_string(i)}});
  typesense.add("jellyfin_media", docs);
  ASSERT_TRUE(search({.perPage = 3, .jellyfin = true}, "alien"));
  EXPECT_EQ(
      io.out.str(),
      "## Jellyfin media (7 result(s))\n\n  [Movie] Alien 0\n\n  [Movie] Alien 1\n\n  [Movie] Alien 2\n\n");
  EXPECT_EQ(typesense.searches().at(0).rawQuery, "per_page=3&q=alien&query_by=title%2Coverview");
}

TEST_F(SearchCommand, AFailingCollectionIsAWarning) {
  // The scripted answer stays in place for later searches: both runs below receive it. The newline
  // at the end of its body is trimmed before the warning is printed.
  typesense.answer("jellyfin_media", testing::jsonResponse(404, "{\"message\": \"Not found.\"}\n"));
  typesense.add("audiobookshelf_items", {{{"kind", "book"}, {"title", "Dune"}}});
  ASSERT_TRUE(search({}, "dune"));
  EXPECT_EQ(io.err.str(),
            "warn: Jellyfin media: Typesense returned HTTP 404: {\"message\": \"Not found.\"}\n");
  EXPECT_EQ(io.out.str(), "## AudiobookShelf (1 result(s))\n\n  [book] Dune\n\n");

  // A second run with its own streams, where the working collections have no hits. One failure
  // among three is still a success, so it prints "No results." and the warning. HOME is not set
  // here, and the key from the environment is enough.
  testing::CapturedIo quiet;
  quiet.env.set("TYPESENSE_API_KEY", FakeTypesense::kApiKey);
  ASSERT_TRUE(runSearch({.host = typesense.hostPort()}, {"nothing"}, quiet.io));
  EXPECT_EQ(quiet.out.str(), "No results.\n");
  EXPECT_EQ(quiet.err.str(),
            "warn: Jellyfin media: Typesense returned HTTP 404: {\"message\": \"Not found.\"}\n");
}

// The two collections fail in different ways. The scripted answer is given whatever the key, so
// Forgejo yields broken JSON, while Jellyfin has no script and its wrong key earns a 401. The
// warnings appear in table order, not in the order the answers arrive, which is what lets the
// start and end of the text be checked.
TEST_F(SearchCommand, EveryCollectionFailingIsAnError) {
  typesense.answer("forgejo_issues", testing::jsonResponse(200, "[not json"));
  io.env.set("TYPESENSE_API_KEY", "wrong");
  auto status = search({.forgejo = true, .jellyfin = true}, "x");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "no collection could be searched");
  EXPECT_TRUE(io.err.str().starts_with("warn: Forgejo issues/PRs: parsing response: ")) << io.err.str();
  EXPECT_TRUE(
      io.err.str().ends_with("\nwarn: Jellyfin media: Typesense returned HTTP 401: {\"message\":\"Forbidden "
                             "- a valid `x-typesense-api-key` "
                             "header must be sent.\"}\n"))
      << io.err.str();
  EXPECT_EQ(io.out.str(), "");
}

TEST_F(SearchCommand, TypesenseUrlWinsOverHost) {
  io.env.set("TYPESENSE_URL", typesense.url());
  // Names under .invalid are reserved and don't resolve, so this succeeds only if the URL from the
  // environment is used instead of the host.
  ASSERT_TRUE(search({.host = "unreachable.invalid:1", .abs = true}, "x"));
  EXPECT_EQ(typesense.searches().size(), 1u);
}

TEST_F(SearchCommand, TokenFromTheFileUnderHome) {
  // An empty variable counts as unset, so the lookup moves on to the file under HOME.
  io.env.set("TYPESENSE_API_KEY", "");
  std::filesystem::create_directories(home.path() + "/.config/korva");
  const std::string file = home.path() + "/.config/korva/typesense-token";
  // The newline written after the key must be stripped, since the header is compared with the bare
  // key.
  std::ofstream(file) << FakeTypesense::kApiKey << "\n";
  ASSERT_TRUE(search({.forgejo = true}, "x"));
  EXPECT_EQ(typesense.searches().at(0).headers.get("X-Typesense-Api-Key"), FakeTypesense::kApiKey);

  // Opening the file again truncates it, leaving nothing but white space, which counts as no
  // token. The command then stops before sending anything: the number of searches stays at 1.
  std::ofstream(file) << " \n\t";
  auto status = search({.forgejo = true}, "x");
  ASSERT_FALSE(status);
  EXPECT_EQ(
      status.error().message(),
      "no Typesense token found; set TYPESENSE_API_KEY or write token to ~/.config/korva/typesense-token");
  EXPECT_EQ(typesense.searches().size(), 1u);
}

}  // namespace
}  // namespace korva::cluster
