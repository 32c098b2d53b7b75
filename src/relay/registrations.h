// The listeners registered with the relay, kept in the data directory so a restart forgets nobody.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "core/relay.h"

namespace korva::relay {

// What matching needs of an event record.
struct eventKey {
  std::string Repo{};
  std::int64_t Issue = 0;
  std::string Branch{};
};
void readJson(json::Reader& reader, eventKey& out);

// Whether the registration asks for the event: same repository, and a wildcard, the event's issue or
// the event's branch.
bool wants(const agentRegistration& registration, const eventKey& event);

// A registration as stored, with the moment its listener began failing (RFC 3339; empty while it answers).
struct storedRegistration {
  agentRegistration Registration{};
  std::string FailingSince{};
};
nlohmann::ordered_json toJson(const storedRegistration& in);
void readJson(json::Reader& reader, storedRegistration& out);

// The file of registrations; a missing file is an empty list.
Result<std::vector<storedRegistration>> loadRegistrations(const std::string& path);
// Replaces the file whole (never half-written), readable by the owner only: listener URLs may carry
// the event token.
Status saveRegistrations(const std::string& path, const std::vector<storedRegistration>& registrations);

// A name for the registration that is safe as a file name and the same across restarts.
std::string registrationId(const agentRegistration& registration);

}  // namespace korva::relay
