/*
 * Matches events against registrations, and stores the registrations as one JSON list that is read
 * and replaced whole. The id derived from a registration's content links it to its queue and to
 * its records in the outbox journal.
 */
#include "relay/registrations.h"

#include "base/fs.h"
#include "relay/webhook_signature.h"

namespace korva::relay {

void readJson(json::Reader& reader, eventKey& out) {
  reader.field("repo", out.Repo).field("issue", out.Issue).field("branch", out.Branch);
}

// Issue 0 and an empty branch mean "not set", and must not match an event that lacks the same
// field. With both set, either is enough: issue 7 and branch "fix" also take an event for issue 7
// on another branch.
bool wants(const agentRegistration& registration, const eventKey& event) {
  if (registration.Repo != event.Repo) return false;
  if (registration.Issue == 0 && registration.Branch.empty()) return true;
  return (registration.Issue != 0 && registration.Issue == event.Issue) ||
         (!registration.Branch.empty() && registration.Branch == event.Branch);
}

nlohmann::ordered_json toJson(const storedRegistration& in) {
  nlohmann::ordered_json out = korva::toJson(in.Registration);
  if (!in.FailingSince.empty()) out["failing_since"] = in.FailingSince;
  return out;
}

void readJson(json::Reader& reader, storedRegistration& out) {
  korva::readJson(reader, out.Registration);
  reader.field("failing_since", out.FailingSince);
}

Result<std::vector<storedRegistration>> loadRegistrations(const std::string& path) {
  auto bytes = fs::readFile(path);
  if (!bytes) {
    if (bytes.error().is<fs::NotFound>()) return std::vector<storedRegistration>{};
    return fail(bytes.error());
  }
  std::vector<storedRegistration> out;
  if (auto status = json::decode(*bytes, out); !status)
    return fail(wrapf(status.error(), "reading {}", path));
  return out;
}

Status saveRegistrations(const std::string& path, const std::vector<storedRegistration>& registrations) {
  return fs::atomicReplace(path, json::encodeLine(json::toValue(registrations), 2), 0600);
}

// The first 24 hex digits (96 bits) of a hash over the JSON form. Changing that form changes the
// ids, and events waiting under the old ones would no longer be recognised at start.
std::string registrationId(const agentRegistration& registration) {
  return sha256Hex(json::encode(korva::toJson(registration))).substr(0, 24);
}

}  // namespace korva::relay
