// The outbox as relays kept it before the journal: a directory per registration (named by its id) with one
// file per waiting event, "<seq>-<milliseconds since the epoch>.json". Read once at start, so that what
// waited there moves into the journal instead of being lost.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "relay/outbox_journal.h"

namespace korva::relay {

struct legacyOutbox {
  // The events waiting for the known registrations, oldest first; an event that waited for several
  // registrations comes once, with all of them. Their sequence numbers are the old ones.
  std::vector<journalEvent> events;
  // Every registration directory found, to be removed once the events are in the journal.
  std::vector<std::string> directories;
};

Result<legacyOutbox> readLegacyOutbox(const std::string& outboxDirectory, const std::set<std::string>& known);

}  // namespace korva::relay
