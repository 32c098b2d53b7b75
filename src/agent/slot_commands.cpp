#include "agent/slot_commands.h"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "core/event_token.h"
#include "core/events.h"
#include "core/slot_identity.h"
#include "net/http_client.h"

namespace korva::agent {
namespace {

// The slot named by --slot, else the detected one.
Result<std::string> slotName(const std::string& flagValue, const Environment& env) {
  if (!flagValue.empty()) return flagValue;
  auto info = currentSlotInfo(env);
  if (!info) return fail(wrap(info.error(), "--slot not set and could not auto-detect from path"));
  return info->name;
}

// The dispatcher answers these from its slot table; one that does not answer within this time is stuck,
// and the agent must not wait on it forever. Dispatchers that do not act (several over etcd while one
// takes over) answer 503: the next URL is tried, and while any answered 503, the round again after
// kRetryPause, all within this time.
constexpr std::chrono::seconds kDispatcherCallLimit{30};
constexpr std::chrono::seconds kRetryPause{1};

// POSTs the JSON body to `path` at the dispatcher (one base URL, or several separated by commas, tried in
// turn while they cannot be reached or answer 503); the last answer's status and body.
Result<HttpResponse> postToDispatcher(const Environment& env, const std::string& urls, std::string_view path,
                                      const std::string& body) {
  auto token = eventToken(env);
  if (!token) return fail(token.error());
  std::vector<std::string> bases;
  for (std::string_view rest = urls;;) {
    const std::size_t comma = rest.find(',');
    if (std::string_view base = trimSpace(rest.substr(0, comma)); !base.empty()) bases.emplace_back(base);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (bases.empty()) return failf("no dispatcher URL given");
  const auto deadline = std::chrono::steady_clock::now() + kDispatcherCallLimit;
  const auto timeLeft = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  };
  Result<HttpResponse> last = failf("no dispatcher answered");
  for (bool first = true;; first = false) {
    if (!first) std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(kRetryPause, timeLeft()));
    bool failingOver = false;
    for (const std::string& base : bases) {
      if (timeLeft() <= std::chrono::milliseconds::zero()) return last;
      HttpRequest request{.method = "POST", .url = base + std::string(path), .body = body};
      request.headers.set("Content-Type", "application/json");
      addEventToken(request.headers, *token);
      auto answer = HttpClient(env, {.timeout = timeLeft()}).send(request);
      if (answer && answer->status != 503) return answer;
      failingOver = failingOver || answer;
      // A 503 says more than an unreachable one further down the list.
      if (answer || !last || last->status != 503) last = std::move(answer);
    }
    // Nobody answered at all: there is no dispatcher to wait for.
    if (!failingOver) return last;
  }
}

// The number at the start of the text, after blanks and at most one sign; what follows it is ignored.
// Nothing when no digit follows the sign or the number does not fit.
std::optional<std::int64_t> leadingInteger(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Digits only: a second sign is not a number ("--5" is not 5).
  std::uint64_t magnitude = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (error != std::errc() || end == text.data()) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (magnitude > kMax + (negative ? 1 : 0)) return std::nullopt;
  if (!negative) return static_cast<std::int64_t>(magnitude);
  return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min()
                               : -static_cast<std::int64_t>(magnitude);
}

}  // namespace

Status runSlotInfo(Io& io) {
  auto info = currentSlotInfo(io.env);
  if (!info) return fail(info.error());
  auto port = listenerPort(*info);
  if (!port) return fail(port.error());
  // Meant for eval: a name from KORVA_SLOT or a directory may hold anything.
  io.out << fmt::format("slot={}\nport={}\n", shellQuote(info->name), *port);
  return {};
}

Status notifyDispatcherDone(const Environment& env, const DoneOptions& opts, const std::string& slot) {
  slotFreeNotice notice{.Slot = slot};
  if (opts.issue != 0 || !opts.repo.empty()) {
    notice.Issue = opts.issue;
    notice.Repo = opts.repo;
  }
  auto response = postToDispatcher(env, opts.dispatcherUrl, "/slot/free", json::encode(toJson(notice)));
  if (!response) return fail(response.error());
  if (response->status >= 300) return failf("HTTP {}: {}", response->status, response->body);
  return {};
}

Status runDone(const DoneOptions& opts, Io& io) {
  auto slot = slotName(opts.slot, io.env);
  if (!slot) return fail(slot.error());
  if (auto status = notifyDispatcherDone(io.env, opts, *slot); !status)
    return fail(wrap(status.error(), "notifying dispatcher"));
  io.out << fmt::format("slot {} marked free\n", *slot);
  return {};
}

Status runOpenedPr(const OpenedPrOptions& opts, const std::vector<std::string>& args, Io& io) {
  auto slot = slotName(opts.slot, io.env);
  if (!slot) return fail(slot.error());
  auto pr = leadingInteger(args.at(0));
  if (!pr || *pr <= 0) return failf("pr must be a positive integer, got {}", goQuote(args.at(0)));
  auto response = postToDispatcher(io.env, opts.dispatcherUrl, "/slot/opened-pr",
                                   json::encode(toJson(slotOpenedPRNotice{.PR = *pr, .Slot = *slot})));
  if (!response) return fail(wrap(response.error(), "notifying dispatcher"));
  // Unlike `agent done`, a refusal is reported as the dispatcher gave it.
  if (response->status >= 300) return failf("HTTP {}: {}", response->status, response->body);
  io.out << fmt::format("slot {} recorded opened PR #{}\n", *slot, *pr);
  return {};
}

}  // namespace korva::agent
