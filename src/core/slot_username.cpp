/*
 * Builds the account name of a slot and validates the names it is made from. Building does no
 * checking of its own, so callers run the check first. The check reports the first bad name under
 * its command-line flag.
 */
#include "core/slot_username.h"

#include <re2/re2.h>

#include "base/strings.h"

namespace korva {
namespace {

const RE2& trailingNumber() {
  // Compiled on first use and shared by later calls.
  static const RE2 pattern(R"(-(\d+)$)");
  return pattern;
}

bool isNameCharacter(char c) {
  // Plain ASCII ranges keep the result independent of the locale and refuse every byte of a
  // non-ASCII character.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

bool isAccountNamePart(std::string_view name) {
  if (name.empty() || name.front() == '.' || name.front() == '_' || name.front() == '-') return false;
  for (char c : name)
    if (!isNameCharacter(c)) return false;
  return true;
}

Status checkName(std::string_view flag, std::string_view kind, std::string_view value) {
  if (value.empty()) return failf("--{} must not be empty", flag);
  if (!isAccountNamePart(value))
    return failf(
        "--{} {} is not a valid {}: use ASCII letters, digits, \".\", \"_\" and \"-\", beginning with a "
        "letter or digit",
        flag, goQuote(value), kind);
  return {};
}

}  // namespace

std::string slotNumber(std::string_view slot) {
  std::string digits;
  // The search may start anywhere, but "$" ties the digits to the end: "korva-slot-3-old" has no
  // match and is returned whole. Leading zeros stay, so "korva-slot-007" gives "007".
  if (RE2::PartialMatch(re2::StringPiece(slot.data(), slot.size()), trailingNumber(), &digits)) return digits;
  return std::string(slot);
}

std::string slotUsername(std::string_view agent, std::string_view operatorName, std::string_view slot) {
  if (operatorName.empty()) return std::string(slot) + "-bot";
  return fmt::format("{}-{}-{}", agent, operatorName, slotNumber(slot));
}

Status checkAccountNames(const std::vector<std::string>& slots, std::string_view agent,
                         std::string_view operatorName) {
  for (const std::string& slot : slots)
    if (auto status = checkName("slot", "slot name", slot); !status) return status;
  // Required even without an operator, when the account name does not use the agent.
  if (auto status = checkName("agent", "agent name", agent); !status) return status;
  // An empty operator is a valid choice that selects the "-bot" form, so it skips the check that
  // would refuse it.
  if (!operatorName.empty())
    if (auto status = checkName("operator", "operator name", operatorName); !status) return status;
  return {};
}

}  // namespace korva
