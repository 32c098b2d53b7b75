#include "cluster/codesearch.h"

#include <memory>
#include <string>
#include <vector>

#include "build_config.h"
#include "cli/command.h"

namespace korva::cluster {

namespace {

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

}  // namespace

void registerCodesearchCommands(cli::Command& root) {
  auto& group = root.addCommand("codesearch", "Search code via Sourcebot");
  auto groupOpts = std::make_shared<CodesearchOptions>();
  group.persistentFlags().addString("host", &groupOpts->host, buildConfig::sourcebotHost,
                                    "Sourcebot hostname");

  auto& repos = group.addCommand("repos", "List repositories indexed by Sourcebot");
  repos.args = cli::ArgRule::none();
  repos.action = cli::notImplemented(groupOpts);

  auto& search = group.addCommand("search <query>", "Search code across indexed repositories");
  search.longDescription = kSearchLong;
  search.args = cli::ArgRule::exactly(1);
  auto opts = std::make_shared<CodesearchSearchOptions>();
  auto& flags = search.flags();
  flags.addInt("matches", &opts->matches, opts->matches, "max matching chunks per file");
  flags.addInt("context", &opts->context, opts->context, "lines of context around each match");
  flags.addInt("files", &opts->files, opts->files, "max number of files to return");
  flags.addBool("stats", &opts->stats, opts->stats,
                "print search statistics (match count, duration, exhaustiveness)");
  search.action = cli::notImplemented(opts);
}

}  // namespace korva::cluster
