/*
 * Gathers the checks and lookups that commands share before they call Forgejo. Each function
 * returns either a usable value or an error ready to show, so callers just pass failures on.
 * resolveTarget combines the repository and token lookups with the base URL.
 */
#include "forgejo/command_input.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <iterator>

#include "base/input.h"
#include "base/strings.h"
#include "base/system_error.h"
#include "core/credentials.h"
#include "core/forgejo_client.h"
#include "forgejo/issue_api.h"

namespace korva::forgejo {

Result<std::int64_t> parsePositiveNumber(std::string_view text, std::string_view what) {
  auto refuse = [&] { return failf("{} must be a positive integer, got {}", what, goQuote(text)); };
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    // The sign is taken off and remembered, so "+42" gives 42, while "-5" parses as 5 and is then
    // refused through the flag. "0" fails the lower bound, and a number too large for 64 bits
    // fails in from_chars.
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // from_chars would take a second sign or stop at the first non-digit; the text must be digits only.
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; }))
    return refuse();
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size() || negative || value < 1) return refuse();
  return value;
}

Result<std::string> repoOrInferred(const std::string& repo) {
  // A given name is returned as it stands, with no check of its owner/name form.
  if (!repo.empty()) return repo;
  auto inferred = repoFromGitRemote();
  if (!inferred) return fail(wrap(inferred.error(), "--repo not set and could not infer from git remote"));
  return inferred;
}

Result<ForgejoTarget> resolveTarget(const Environment& env, const std::string& host, const std::string& repo,
                                    std::ostream* warnings) {
  // The repository comes first, so when both lookups would fail, the repository error is the one
  // reported.
  auto resolvedRepo = repoOrInferred(repo);
  if (!resolvedRepo) return fail(resolvedRepo.error());
  auto token = resolveForgejoToken(env, host, warnings);
  if (!token) return fail(token.error());
  return ForgejoTarget{forgejoBaseUrl(host), std::move(*resolvedRepo), std::move(*token)};
}

Result<std::string> readAllInput(std::istream& in) { return readAllStdin(in); }

}  // namespace korva::forgejo
