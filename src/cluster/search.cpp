#include "cluster/search.h"

#include <memory>
#include <string>
#include <vector>

#include "build_config.h"
#include "cli/command.h"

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

}  // namespace

void registerSearchCommands(cli::Command& root) {
  auto& search = root.addCommand("search <query>", "Search cluster content via Typesense");
  search.longDescription = kSearchLong;
  search.args = cli::ArgRule::exactly(1);
  auto opts = std::make_shared<SearchOptions>();
  auto& flags = search.flags();
  flags.addString("host", &opts->host, buildConfig::typesenseHost,
                  "Typesense host:port (overridden by TYPESENSE_URL)");
  flags.addInt("per-page", &opts->perPage, opts->perPage, "results per collection");
  flags.addBool("forgejo", &opts->forgejo, opts->forgejo, "search Forgejo issues/PRs only");
  flags.addBool("jellyfin", &opts->jellyfin, opts->jellyfin, "search Jellyfin media only");
  flags.addBool("abs", &opts->abs, opts->abs, "search AudiobookShelf only");
  search.action = cli::notImplemented(opts);
}

}  // namespace korva::cluster
