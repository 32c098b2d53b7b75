/*
 * Works out the slot's name and listener port from the first source that yields one: the
 * environment, then the host name, then the working directory. Host name and path are cut into
 * components, and each is matched against a slot prefix followed by a number. Worktree slots share
 * a machine and get a port computed from their number, while the others use the fixed default.
 */
#include "core/slot_identity.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>

#include "base/strings.h"

namespace korva {
namespace {

// The decimal digits of the slot number, without leading zeros, when text is `prefix` followed by a
// positive number (anything after it is ignored: korva-slot-3-old is slot 3); "" otherwise. The number may
// have any length, so it is kept as text.
std::string slotNumber(std::string_view text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return "";
  text.remove_prefix(prefix.size());
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  // Drops zeros, so "korva-slot-007" gives "7", and "korva-slot-0" gives "" and counts as no slot.
  std::string_view number = text.substr(0, digits);
  while (!number.empty() && number.front() == '0') number.remove_prefix(1);
  return std::string(number);
}

// 19998 + N for worktree slot N, or 0 when that is no TCP port (beyond 65535).
int worktreePort(const std::string& number) {
  constexpr int kFirstPort = 19998, kLastPort = 65535;
  int n = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), n);
  // Slot 3 gets 20001 and slot 45537 gets 65535, the last port; 45538 gives 0. A number too long
  // for int makes from_chars report an error and gives 0 too.
  if (ec != std::errc() || end != number.data() + number.size() || n > kLastPort - kFirstPort) return 0;
  return kFirstPort + n;
}

constexpr std::string_view kWorktreePrefix = "korva-slot-";
constexpr std::string_view kPodPrefix = "kube-slot-";

}  // namespace

Result<int> listenerPort(const SlotInfo& slot) {
  if (slot.port == 0)
    return failf("slot {} has no usable listener port: its number puts the port beyond 65535",
                 goQuote(slot.name));
  return slot.port;
}

Result<SlotInfo> currentSlotInfo(const Environment& env) {
  // The variable is taken as the name without matching a prefix, and the port is the default even
  // for a name like korva-slot-3.
  if (std::string slot = env.get("KORVA_SLOT"); !slot.empty()) return SlotInfo{slot, kDefaultSlotPort};
  // A failure here is dropped, since a host name without a slot is normal in a worktree; the path
  // decides next.
  if (auto fromHost = slotInfoFromHostname()) return fromHost;
  char buffer[PATH_MAX];
  if (!getcwd(buffer, sizeof buffer))
    return fail(wrap(Error(std::strerror(errno)), "getting working directory"));
  return slotInfoFromPath(buffer);
}

Result<SlotInfo> slotInfoFromHostname() {
  // Zero-filled and one byte longer than the length passed on, so the name is terminated even when
  // it is cut short.
  char host[HOST_NAME_MAX + 1] = {};
  if (gethostname(host, sizeof host - 1) != 0)
    return fail(wrap(Error(std::strerror(errno)), "reading hostname"));
  return slotInfoFromHostnameStr(host);
}

Result<SlotInfo> slotInfoFromHostnameStr(std::string_view host) {
  // Any dotted component may match. The name is rebuilt from the number, so
  // "kube-slot-3-abc.example" gives "kube-slot-3".
  for (std::string_view component : split(host, "."))
    if (std::string n = slotNumber(component, kPodPrefix); !n.empty())
      return SlotInfo{fmt::format("kube-slot-{}", n), kDefaultSlotPort};
  return failf("hostname {} contains no kube-slot-N component", goQuote(host));
}

Result<SlotInfo> slotInfoFromPath(std::string_view path) {
  std::string_view dir = path;
  // Goes from the last element upwards, so the innermost slot directory wins: for
  // /work/korva-slot-3-old/src, "src" fails, then "korva-slot-3-old" matches, keeps its full name
  // and gets port 20001.
  while (!dir.empty()) {
    size_t slash = dir.find_last_of('/');
    std::string_view element = slash == std::string_view::npos ? dir : dir.substr(slash + 1);
    if (std::string n = slotNumber(element, kWorktreePrefix); !n.empty())
      return SlotInfo{std::string(element), worktreePort(n)};
    if (!slotNumber(element, kPodPrefix).empty()) return SlotInfo{std::string(element), kDefaultSlotPort};
    if (slash == std::string_view::npos) break;
    // Cuts before the slash, so every round shortens dir; at the root it becomes empty and the
    // loop ends. A trailing slash just gives an empty element that matches nothing.
    dir = dir.substr(0, slash);
  }
  return failf("not inside a korva-slot-N or kube-slot-N worktree (current path: {})", path);
}

}  // namespace korva
