// Which slot this process runs in, and its wakeup listener's port: from KORVA_SLOT, the host name
// (kube-slot-N pods) or the working directory (korva-slot-N worktrees).
#pragma once

#include <string>
#include <string_view>

#include "base/environment.h"
#include "base/error.h"

namespace korva {

struct SlotInfo {
  std::string name;
  // The listener port; 0 for a worktree slot whose number puts 19998 + N beyond 65535 (the name is still
  // the slot's, but callers that need the port must refuse it).
  int port = 0;
};

// The port of a slot named by the environment or living in a pod: each pod has a network of its own.
inline constexpr int kDefaultSlotPort = 19999;

// The slot's listener port, or "slot %q has no usable listener port: …" when it has none.
Result<int> listenerPort(const SlotInfo& slot);

Result<SlotInfo> currentSlotInfo(const Environment& env);
Result<SlotInfo> slotInfoFromHostname();
Result<SlotInfo> slotInfoFromHostnameStr(std::string_view host);
Result<SlotInfo> slotInfoFromPath(std::string_view path);

}  // namespace korva
