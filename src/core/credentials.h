// The credentials file (per-slot Forgejo and Matrix tokens) and the resolvers that choose a token for a
// command from the environment, the slot's record and the tea client's configuration.
#pragma once

#include <map>
#include <ostream>
#include <string>
#include <string_view>

#include "base/environment.h"
#include "base/error.h"
#include "base/json.h"

namespace korva {

struct slotCredentials {
  std::string ForgejoToken;
  std::string ForgejoUsername;
  std::string MatrixToken;
  std::string MatrixMXID;

  bool operator==(const slotCredentials&) const = default;
};
void readJson(json::Reader& reader, slotCredentials& out);
nlohmann::ordered_json toJson(const slotCredentials& in);

using CredentialsTable = std::map<std::string, slotCredentials>;

// KORVA_CREDENTIALS_PATH, else ~/.config/korva/credentials.json.
std::string credentialsPath(const Environment& env);

// The whole table; a missing file is an empty table.
Result<CredentialsTable> loadAllCredentials(const Environment& env);
// One slot's record, all empty when the slot has none.
Result<slotCredentials> loadSlotCredentials(const Environment& env, const std::string& slot);

// Merges one slot's record into the file: a non-empty value replaces the stored one, an empty value keeps
// it; other slots are written back unchanged. A file that cannot be read or parsed is never overwritten.
// The write is atomic and an advisory lock beside the file serialises concurrent savers.
Status saveSlotCredentials(const Environment& env, const std::string& slot, const std::string& forgejoToken,
                           const std::string& forgejoUsername, const std::string& matrixToken,
                           const std::string& matrixMXID);

// A source that exists but cannot be used (a credentials file or tea config that cannot be read or parsed)
// is skipped, and when `warnings` is given one line "warning: skipping <source>: <reason naming the file>"
// goes there; a missing file is no warning. Commands pass their standard error.

// The token of the first tea login whose URL's host name is exactly `host`; "" when none.
std::string tokenFromTeaConfig(const Environment& env, const std::string& host,
                               std::ostream* warnings = nullptr);

// FORGEJO_TOKEN, else tea.
Result<std::string> resolveToken(const Environment& env, const std::string& host,
                                 std::ostream* warnings = nullptr);
// resolveToken for the host of a Forgejo base URL, given with or without "https://" or "http://".
Result<std::string> resolveTokenForUrl(const Environment& env, std::string_view url);
// FORGEJO_TOKEN, else the current slot's Forgejo token, else tea.
Result<std::string> resolveForgejoToken(const Environment& env, const std::string& host,
                                        std::ostream* warnings = nullptr);
// MATRIX_TOKEN, else the current slot's Matrix token, else MATRIX_BOT_TOKEN.
Result<std::string> resolveMatrixToken(const Environment& env, std::ostream* warnings = nullptr);

}  // namespace korva
