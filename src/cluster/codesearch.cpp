/*
 * Queries a code search server and prints its answers as plain text. Both commands follow the same
 * path: resolve the token, call the server at the chosen host over https, pass any error on
 * unchanged, then print the results or a one-line notice that there are none. The host option
 * belongs to the group and is shared by both commands, while the result limits belong to the
 * search alone. Flags fill shared option structs that the actions read when they run.
 */
#include "cluster/codesearch.h"

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/strings.h"
#include "cli/command.h"
#include "cluster/sourcebot.h"
#include "core/settings.h"
#include "net/url.h"

namespace korva::cluster {

namespace {

// The raw string keeps the quotes and backslashes of the query examples exactly as a user would
// type them.
constexpr const char* kSearchLong = R"(Search code across all repositories indexed by Sourcebot (Zoekt).

The API token is read from SOURCEBOT_TOKEN or ~/.config/korva/sourcebot-token.

Query syntax (Zoekt):
  resolveToken                      literal text, case-insensitive by default
  "relay registration"              exact phrase
  case:yes Dispatcher               case-sensitive search
  func\s+Handle\w+                  RE2 regular expression
  f:\.go$ wakeup                    restrict to file paths matching a regular expression
  lang:go context.Context           restrict to a language
  sym:dispatchIssue                 indexed symbol definition (exact name)
  sym:^dispatch                     indexed symbol definitions beginning with a prefix
  repo:korva slot                   restrict to repositories matching a name
  foo AND bar                       both terms
  foo OR bar                        either term
  wakeup -test                      exclude a term
  wakeup -(f:_test\.go OR f:mock)   exclude a parenthesised group

Combined queries:
  repo:korva lang:go sym:resolve
  f:^src/dispatcher "queue full" -f:_test
  lang:typescript (useEffect OR useState) -f:node_modules

Examples:
  korva codesearch search '"wakeup listener"'
  korva codesearch search 'repo:korva relayCall'
  korva codesearch search 'lang:go sym:dispatchIssue'
  korva codesearch search 'TODO' --matches 10 --files 25
  korva codesearch search 'saveMu' --context 3
  korva codesearch search 'lang:go http.Client' --stats)";

// Only newlines at the end are removed; those inside a chunk stay, so a chunk of several lines
// still prints as several.
std::string withoutTrailingNewlines(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Prints one file as a heading, an optional link, its chunks and a closing blank line that sets it
// apart from the next file. The language part is left out when empty, so no bare "()" appears.
void printFile(const sourcebotFile& file, std::ostream& out) {
  if (!file.Language.empty()) {
    out << fmt::format("## {}  [{}]  ({})\n", visibleLine(file.FileName.Text), visibleLine(file.Repository),
                       visibleLine(file.Language));
  } else {
    out << fmt::format("## {}  [{}]\n", visibleLine(file.FileName.Text), visibleLine(file.Repository));
  }
  if (!file.WebURL.empty()) out << "   " << visibleLine(file.WebURL) << '\n';
  for (const auto& chunk : file.Chunks) {
    std::int64_t line = chunk.MatchRanges.empty() ? chunk.ContentStart.LineNumber
                                                  : chunk.MatchRanges.front().Start.LineNumber;
    out << fmt::format("   L{}: {}\n", line, withoutTrailingNewlines(chunk.Content));
  }
  out << '\n';
}

}  // namespace

// The token is resolved before the request, so a token error is reported without contacting the
// server.
Status runCodesearchRepos(const CodesearchOptions& opts, Io& io) {
  auto token = resolveSourcebotToken(io.env);
  if (!token) return fail(token.error());
  auto repos = sourcebotListRepos(io.env, "https://" + opts.host, *token);
  if (!repos) return fail(repos.error());
  if (repos->empty()) {
    io.out << "No repositories indexed.\n";
    return {};
  }
  // Names are padded to 50 columns, and the two extra spaces keep the URL apart from a name that
  // fills them.
  for (const auto& repo : *repos)
    io.out << padRight(visibleLine(repo.RepoName), 50) << "  " << visibleLine(repo.WebURL) << '\n';
  return {};
}

// args must hold at least the query, as args[0] is read unchecked; the command's rule of exactly
// one argument ensures this.
Status runCodesearchSearch(const CodesearchOptions& groupOpts, const CodesearchSearchOptions& opts,
                           const std::vector<std::string>& args, Io& io) {
  auto token = resolveSourcebotToken(io.env);
  if (!token) return fail(token.error());
  auto answer = sourcebotSearch(io.env, "https://" + groupOpts.host, *token, args[0], opts.matches,
                                opts.context, opts.files);
  if (!answer) return fail(answer.error());
  // Returning here also skips the header and the statistics, so --stats prints nothing for an
  // empty result.
  if (answer->Files.empty()) {
    io.out << "No results.\n";
    return {};
  }
  // The counts are the server's own, not the number of files printed below, so they can be higher
  // when --files limits the answer.
  io.out << fmt::format("# {} match(es) across {} file(s)", answer->Stats.TotalMatchCount,
                        answer->Stats.FileCount);
  // The line is left open until here so that the truncation note can join it; the two newlines
  // then end it and add a blank line.
  if (!answer->IsSearchExhaustive) io.out << " (results truncated \u2014 use --files or narrow your query)";
  io.out << "\n\n";
  for (const auto& file : answer->Files) printFile(file, io.out);
  if (opts.stats) {
    // Shown and total files can differ: the first is the length of the returned list, the second
    // the server's count. The division turns nanoseconds into milliseconds, so 12'000'000 prints
    // as 12ms.
    io.out << fmt::format("# stats: {} files shown / {} total, {} matches, {}ms, exhaustive={}\n",
                          answer->Files.size(), answer->Stats.FileCount, answer->Stats.TotalMatchCount,
                          answer->Stats.Duration / 1'000'000, answer->IsSearchExhaustive);
  }
  return {};
}

void registerCodesearchCommands(cli::Command& root) {
  auto& group = root.addCommand("codesearch", "Search code via Sourcebot");
  // Both actions capture this pointer, which keeps the struct alive for the flag that writes into
  // it and lets either command see the same host.
  auto groupOpts = std::make_shared<CodesearchOptions>();
  group.persistentFlags()
      .addString("host", &groupOpts->host, deploymentSettings().sourcebotHost, "Sourcebot hostname")
      .withConversion(hostFromFlag);

  auto& repos = group.addCommand("repos", "List repositories indexed by Sourcebot");
  repos.args = cli::ArgRule::none();
  repos.action = [groupOpts](const std::vector<std::string>&, Io& io) {
    return runCodesearchRepos(*groupOpts, io);
  };

  auto& search = group.addCommand("search <query>", "Search code across indexed repositories");
  search.longDescription = kSearchLong;
  search.args = cli::ArgRule::exactly(1);
  // These options are separate from the group's because only the search uses them; the struct's
  // initial values serve as the flag defaults.
  auto opts = std::make_shared<CodesearchSearchOptions>();
  auto& flags = search.flags();
  flags.addInt("matches", &opts->matches, opts->matches, "max matching chunks per file");
  flags.addInt("context", &opts->context, opts->context, "lines of context around each match");
  flags.addInt("files", &opts->files, opts->files, "max number of files to return");
  flags.addBool("stats", &opts->stats, opts->stats,
                "print search statistics (match count, duration, exhaustiveness)");
  // The structs are read when the action runs, after parsing, so the values given on the command
  // line are in place by then.
  search.action = [groupOpts, opts](const std::vector<std::string>& args, Io& io) {
    return runCodesearchSearch(*groupOpts, *opts, args, io);
  };
}

}  // namespace korva::cluster
