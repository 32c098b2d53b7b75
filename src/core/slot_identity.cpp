#include "core/slot_identity.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>

#include "base/strings.h"

namespace korva {
namespace {

// The slot number when text is `prefix` followed by a positive decimal number (anything after it is
// ignored: korva-slot-3-old is slot 3); 0 otherwise.
long long slotNumber(std::string_view text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return 0;
  text.remove_prefix(prefix.size());
  long long number = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (ec != std::errc() || end == text.data()) return 0;
  return number > 0 ? number : 0;
}

constexpr std::string_view kWorktreePrefix = "korva-slot-";
constexpr std::string_view kPodPrefix = "kube-slot-";

}  // namespace

Result<SlotInfo> currentSlotInfo(const Environment& env) {
  if (std::string slot = env.get("KORVA_SLOT"); !slot.empty()) return SlotInfo{slot, kDefaultSlotPort};
  if (auto fromHost = slotInfoFromHostname()) return fromHost;
  char buffer[PATH_MAX];
  if (!getcwd(buffer, sizeof buffer))
    return fail(wrap(Error(std::strerror(errno)), "getting working directory"));
  return slotInfoFromPath(buffer);
}

Result<SlotInfo> slotInfoFromHostname() {
  char host[HOST_NAME_MAX + 1] = {};
  if (gethostname(host, sizeof host - 1) != 0)
    return fail(wrap(Error(std::strerror(errno)), "reading hostname"));
  return slotInfoFromHostnameStr(host);
}

Result<SlotInfo> slotInfoFromHostnameStr(std::string_view host) {
  for (std::string_view component : split(host, "."))
    if (long long n = slotNumber(component, kPodPrefix))
      return SlotInfo{fmt::format("kube-slot-{}", n), kDefaultSlotPort};
  return failf("hostname {} contains no kube-slot-N component", goQuote(host));
}

Result<SlotInfo> slotInfoFromPath(std::string_view path) {
  std::string_view dir = path;
  while (!dir.empty()) {
    size_t slash = dir.find_last_of('/');
    std::string_view element = slash == std::string_view::npos ? dir : dir.substr(slash + 1);
    if (long long n = slotNumber(element, kWorktreePrefix))
      return SlotInfo{std::string(element), static_cast<int>(19998 + n)};
    if (slotNumber(element, kPodPrefix)) return SlotInfo{std::string(element), kDefaultSlotPort};
    if (slash == std::string_view::npos) break;
    dir = dir.substr(0, slash);
  }
  return failf("not inside a korva-slot-N or kube-slot-N worktree (current path: {})", path);
}

}  // namespace korva
