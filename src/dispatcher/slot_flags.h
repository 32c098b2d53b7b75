// The slot list of `dispatcher run` from its repeatable --slot, --slot-token and --slot-matrix-room flags
// and its slot-tokens file or variable.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "dispatcher/dispatcher.h"

namespace korva::dispatcher {

// Each value is name=URL, split at the first "=" (the URL may hold more); order is kept.
Result<std::vector<SlotConfig>> parseSlotFlags(const std::vector<std::string>& values);
// Each value is name=token for a configured slot; a later value for a slot replaces an earlier one.
Status applySlotTokens(std::vector<SlotConfig>& slots, const std::vector<std::string>& values);
// The tokens of a slot-tokens file or of KORVA_SLOT_TOKENS (named by `source` in errors): name=token
// entries separated by line breaks, commas or blanks; lines that begin with "#" are comments.
Status applySlotTokenList(std::vector<SlotConfig>& slots, std::string_view text, std::string_view source);
// Each value is name=roomID for a configured slot.
Status applySlotMatrixRooms(std::vector<SlotConfig>& slots, const std::vector<std::string>& values);

}  // namespace korva::dispatcher
