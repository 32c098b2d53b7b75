#include "dispatcher/slot_flags.h"

#include <map>

#include "base/strings.h"

namespace korva::dispatcher {
namespace {

// Stores the right-hand side of each name=value into the field of the slot it names (the last slot of
// that name when a name is configured twice). `source` names where the values came from ("--slot-token").
// A secret value never appears in an error: such errors name the slot alone.
Status applyPerSlot(std::vector<SlotConfig>& slots, const std::vector<std::string>& values,
                    std::string SlotConfig::*field, std::string_view source, std::string_view valueWord,
                    bool secret) {
  std::map<std::string, std::size_t> positions;
  for (std::size_t i = 0; i < slots.size(); ++i) positions[slots[i].Name] = i;
  for (const std::string& value : values) {
    auto parts = cut(value, "=");
    if (!parts || parts->first.empty() || parts->second.empty()) {
      if (!secret) return failf("invalid {} {}: expected name={}", source, goQuote(value), valueWord);
      // Without "=" the whole value may be the secret itself.
      if (!parts || parts->first.empty())
        return failf("invalid {} value: expected name={}", source, valueWord);
      return failf("invalid {} for slot {}: expected name={}", source, goQuote(parts->first), valueWord);
    }
    auto it = positions.find(std::string(parts->first));
    if (it == positions.end()) {
      if (secret) return failf("{}: no --slot named {}", source, goQuote(parts->first));
      return failf("{} {}: no --slot named {}", source, goQuote(value), goQuote(parts->first));
    }
    slots[it->second].*field = std::string(parts->second);
  }
  return {};
}

}  // namespace

Result<std::vector<SlotConfig>> parseSlotFlags(const std::vector<std::string>& values) {
  std::vector<SlotConfig> slots;
  for (const std::string& value : values) {
    auto parts = cut(value, "=");
    if (!parts || parts->first.empty() || parts->second.empty())
      return failf("invalid --slot {}: expected name=URL", goQuote(value));
    slots.push_back(SlotConfig{.Name = std::string(parts->first), .URL = std::string(parts->second)});
  }
  return slots;
}

Status applySlotTokens(std::vector<SlotConfig>& slots, const std::vector<std::string>& values) {
  return applyPerSlot(slots, values, &SlotConfig::Token, "--slot-token", "token", true);
}

Status applySlotTokenList(std::vector<SlotConfig>& slots, std::string_view text, std::string_view source) {
  const auto separates = [](char c) { return c == ',' || c == ' ' || c == '\t' || c == '\r'; };
  std::vector<std::string> values;
  for (std::string_view line : split(text, "\n")) {
    if (trimSpace(line).starts_with('#')) continue;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= line.size(); ++i) {
      if (i < line.size() && !separates(line[i])) continue;
      if (i > start) values.emplace_back(line.substr(start, i - start));
      start = i + 1;
    }
  }
  return applyPerSlot(slots, values, &SlotConfig::Token, source, "token", true);
}

Status applySlotMatrixRooms(std::vector<SlotConfig>& slots, const std::vector<std::string>& values) {
  return applyPerSlot(slots, values, &SlotConfig::MatrixRoomID, "--slot-matrix-room", "roomID", false);
}

}  // namespace korva::dispatcher
