/*
 * Converts a drain target to and from a JSON object; both directions must use the same three keys
 * to read back entries.
 */
#include "dispatcher/drain_targets.h"

namespace korva::dispatcher {

nlohmann::ordered_json toJson(const drainTarget& target) {
  return json::Object()
      .field("slot", target.Slot)
      .field("repo", target.Repo)
      .field("issue", target.Issue)
      .build();
}

void readJson(json::Reader& reader, drainTarget& target) {
  reader.field("slot", target.Slot).field("repo", target.Repo).field("issue", target.Issue);
}

}  // namespace korva::dispatcher
