/*
 * Runs one query against up to three Typesense collections at the same time and prints the hits
 * grouped by collection. A constant table ties each collection to its searched fields, its printer
 * and the option that selects it, so one pair of loops, first asking and then printing, serves
 * them all. A collection that fails costs a warning on the error stream, and the command itself
 * fails only when none could be searched. The registration binds the flags to an options object
 * that the action reads when the command runs.
 */
#include "cluster/search.h"

#include <cstdint>
#include <future>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/strings.h"
#include "cli/command.h"
#include "cluster/typesense.h"
#include "core/settings.h"

namespace korva::cluster {

namespace {

constexpr const char* kSearchLong =
    R"(Search Forgejo issues/PRs, Jellyfin media and AudiobookShelf items indexed in the
cluster Typesense instance.

The API key is read from TYPESENSE_API_KEY or ~/.config/korva/typesense-token.
The URL is read from TYPESENSE_URL or the --host flag.

By default all three collections are searched; --forgejo, --jellyfin or --abs
restrict the search to the collections they name.

Examples:
  korva search "relay timeout"
  korva search --forgejo "wakeup listener"
  korva search --jellyfin "blade runner"
  korva search --abs tolkien)";

// Document fields by name; a missing field or one of another JSON type reads as empty or 0. Texts come as
// they may be shown on one line.
std::string text(const nlohmann::ordered_json& doc, const char* key) {
  if (!doc.is_object()) return "";
  auto it = doc.find(key);
  // The type has to be tested before get_ref, which throws when the value is not a string.
  return it != doc.end() && it->is_string() ? visibleLine(it->get_ref<const std::string&>()) : "";
}
double number(const nlohmann::ordered_json& doc, const char* key) {
  if (!doc.is_object()) return 0;
  auto it = doc.find(key);
  return it != doc.end() && it->is_number() ? it->get<double>() : 0;
}

// Prints nothing without an address, so the document printers can call it unconditionally.
void printUrl(const nlohmann::ordered_json& doc, std::ostream& out) {
  if (std::string url = text(doc, "url"); !url.empty()) out << "  " << url << '\n';
}

// All four fields are printed even when empty: a document without a state ends its line in "()".
void printForgejoDoc(const nlohmann::ordered_json& doc, std::ostream& out) {
  out << fmt::format("  [{}/{}] {} ({})\n", text(doc, "repo"), text(doc, "kind"), text(doc, "title"),
                     text(doc, "state"));
  printUrl(doc, out);
}

void printJellyfinDoc(const nlohmann::ordered_json& doc, std::ostream& out) {
  double year = number(doc, "year");
  // A missing, non-numeric, zero or negative year drops the parentheses altogether. The cap below
  // is tested before the cast because converting a double that does not fit is undefined
  // behaviour; 9.2e18 lies just under 2^63, about 9.223e18.
  if (year > 0) {
    // Truncated toward zero, held within the range of a 64-bit integer.
    auto whole = year >= 9.2e18 ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(year);
    out << fmt::format("  [{}] {} ({})\n", text(doc, "kind"), text(doc, "title"), whole);
  } else {
    out << fmt::format("  [{}] {}\n", text(doc, "kind"), text(doc, "title"));
  }
  printUrl(doc, out);
}

void printAudiobookDoc(const nlohmann::ordered_json& doc, std::ostream& out) {
  if (std::string author = text(doc, "author"); !author.empty()) {
    out << fmt::format("  [{}] {} \u2014 {}\n", text(doc, "kind"), text(doc, "title"), author);
  } else {
    out << fmt::format("  [{}] {}\n", text(doc, "kind"), text(doc, "title"));
  }
  printUrl(doc, out);
}

// One row per searchable collection. A new one also needs its own bool in SearchOptions, a flag,
// and a place in the `restricted` test of runSearch; without the last, giving its flag alone would
// still search every collection.
struct searchTarget {
  const char* label;
  const char* coll;
  // The fields to match, separated by commas, as typesenseSearch is given them.
  const char* queryBy;
  void (*printDoc)(const nlohmann::ordered_json& doc, std::ostream& out);
  // A pointer to member, applied to the options at hand with `.*`, so the table can name a flag
  // before any options exist.
  bool SearchOptions::*selectedBy;
};

constexpr searchTarget kTargets[] = {
    {"Forgejo issues/PRs", "forgejo_issues", "title,body", printForgejoDoc, &SearchOptions::forgejo},
    {"Jellyfin media", "jellyfin_media", "title,overview", printJellyfinDoc, &SearchOptions::jellyfin},
    {"AudiobookShelf", "audiobookshelf_items", "title,author,description", printAudiobookDoc,
     &SearchOptions::abs},
};

}  // namespace

// Reads args[0] unchecked and so relies on the one-argument rule set at registration.
Status runSearch(const SearchOptions& opts, const std::vector<std::string>& args, Io& io) {
  auto token = resolveTypesenseToken(io.env);
  if (!token) return fail(token.error());
  std::string baseUrl = io.env.get("TYPESENSE_URL");
  if (baseUrl.empty()) baseUrl = "http://" + opts.host;
  bool restricted = opts.forgejo || opts.jellyfin || opts.abs;

  // The collections are independent: they are asked at the same time, so one that never answers costs
  // one time limit, not one per collection. Their answers are printed in the fixed order.
  std::vector<const searchTarget*> targets;
  // Runs parallel to `targets`: answers[i] belongs to targets[i]. A future from std::async waits
  // for its task when destroyed, and this vector is destroyed before the token and address
  // declared above it, so what the tasks hold by reference outlives them.
  std::vector<std::future<Result<typesenseSearchResult>>> answers;
  for (const auto& target : kTargets) {
    if (restricted && !(opts.*target.selectedBy)) continue;
    targets.push_back(&target);
    // The two names are copied because the loop variable moves on to the next row while the task
    // runs.
    answers.push_back(std::async(std::launch::async, [&, coll = target.coll, queryBy = target.queryBy] {
      return typesenseSearch(io.env, baseUrl, *token, coll, args[0], opts.perPage, queryBy);
    }));
  }
  const size_t searched = targets.size();
  size_t failed = 0;
  bool printed = false;
  for (size_t i = 0; i < searched; ++i) {
    const searchTarget& target = *targets[i];
    // Waits for this collection even when a later one has already answered, which keeps the output
    // in table order. A future gives its result only once.
    auto result = answers[i].get();
    if (!result) {
      ++failed;
      io.err << fmt::format("warn: {}: {}\n", target.label, result.error().message());
      continue;
    }
    if (result->Found == 0) continue;
    printed = true;
    io.out << fmt::format("## {} ({} result(s))\n\n", target.label, result->Found);
    for (const auto& hit : result->Hits) {
      target.printDoc(hit.Document, io.out);
      io.out << '\n';
    }
  }
  // Every collection failing is an error, not an empty result.
  if (failed == searched) return failf("no collection could be searched");
  // Also reached when some collections failed: one warning and two empty answers still print this
  // line and count as success.
  if (!printed) io.out << "No results.\n";
  return {};
}

void registerSearchCommands(cli::Command& root) {
  auto& search = root.addCommand("search <query>", "Search cluster content via Typesense");
  search.longDescription = kSearchLong;
  search.args = cli::ArgRule::exactly(1);
  // The flags write through pointers into this object, and the action's copy of the shared pointer
  // keeps it alive after this function returns.
  auto opts = std::make_shared<SearchOptions>();
  auto& flags = search.flags();
  flags.addString("host", &opts->host, deploymentSettings().typesenseHost,
                  "Typesense host:port (overridden by TYPESENSE_URL)");
  flags.addInt("per-page", &opts->perPage, opts->perPage, "results per collection");
  flags.addBool("forgejo", &opts->forgejo, opts->forgejo, "search Forgejo issues/PRs only");
  flags.addBool("jellyfin", &opts->jellyfin, opts->jellyfin, "search Jellyfin media only");
  flags.addBool("abs", &opts->abs, opts->abs, "search AudiobookShelf only");
  search.action = [opts](const std::vector<std::string>& args, Io& io) { return runSearch(*opts, args, io); };
}

}  // namespace korva::cluster
