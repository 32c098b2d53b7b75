/*
 * Collects one label matcher for each non-empty label flag, joins them inside braces and appends
 * the line filter last. Flag values pass through goQuote, so quotes and backslashes in them cannot
 * end the LogQL string early.
 */
#include "cluster/log_query.h"

#include <vector>

#include "base/strings.h"
#include "base/time.h"

namespace korva::cluster {

namespace {

// A dot is enough to count as a regular expression: web.1 gives pod=~"web.1", where the dot
// matches any character.
bool looksLikeRegex(std::string_view pod) { return pod.find_first_of(".*+?[](){}|^$") != std::string::npos; }

}  // namespace

Result<std::string> buildLogQuery(const LogsOptions& opts) {
  std::vector<std::string> matchers;
  if (!opts.namespaceName.empty()) matchers.push_back("namespace=" + goQuote(opts.namespaceName));
  if (!opts.pod.empty())
    matchers.push_back((looksLikeRegex(opts.pod) ? "pod=~" : "pod=") + goQuote(opts.pod));
  if (!opts.container.empty()) matchers.push_back("container=" + goQuote(opts.container));
  // --grep alone is not enough, since a LogQL query needs a stream selector.
  if (matchers.empty()) return failf("at least one of --namespace, --pod, or --container is required");
  std::string query = "{";
  for (size_t i = 0; i < matchers.size(); ++i) query += (i ? ", " : "") + matchers[i];
  query += "}";
  if (!opts.grep.empty()) query += " |~ " + goQuote(opts.grep);
  return query;
}

Result<std::chrono::nanoseconds> parseSinceDuration(std::string_view text) {
  auto duration = parseDuration(text);
  if (!duration)
    return fail(wrapf(duration.error(), "invalid duration {} (use e.g. 15m, 1h, 2h30m)", goQuote(text)));
  return *duration;
}

}  // namespace korva::cluster
