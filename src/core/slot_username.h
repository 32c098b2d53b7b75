// Account names of agent slots, shared by the Forgejo and Matrix provisioning commands: the user name a
// slot's account gets, and the checks that keep the names it is built from usable as account names and
// as separate command-line words.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace korva {

// The digits after a final "-" of the slot name (korva-slot-3 gives 3), or the whole name when it does
// not end in "-" and digits.
std::string slotNumber(std::string_view slot);

// Without an operator the slot name followed by "-bot" (the agent is not used); otherwise agent,
// operator and slotNumber(slot) joined by "-": claude-tbq-3.
std::string slotUsername(std::string_view agent, std::string_view operatorName, std::string_view slot);

// Refuses names that cannot become account names before anything is created: an empty slot or agent,
// and any slot, agent or (non-empty) operator that is not made of ASCII letters, digits, ".", "_" and
// "-" beginning with a letter or digit. A name beginning with "-" would otherwise reach mas-cli as an
// option.
Status checkAccountNames(const std::vector<std::string>& slots, std::string_view agent,
                         std::string_view operatorName);

}  // namespace korva
