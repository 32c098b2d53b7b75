#include "agent/relay_commands.h"

#include "core/event_token.h"
#include "core/relay.h"

namespace korva::agent {
namespace {

struct RelayVerb {
  const char* method;
  const char* noun;  // "register" / "deregister"
  const char* gerund;
  const char* done;
};

constexpr RelayVerb kRegister{"POST", "register", "registering", "registered"};
constexpr RelayVerb kDeregister{"DELETE", "deregister", "deregistering", "deregistered"};

// One-shot calls never make or remove a wildcard registration: that is the long-running listeners' job.
Status runRelayVerb(const RelayVerb& verb, const RelayFlags& flags, Io& io) {
  if (flags.issue == 0 && flags.branch.empty()) return failf("one of --issue or --branch is required");
  if (flags.url.empty()) return failf("--url is required for {}", verb.noun);
  auto token = eventToken(io.env);
  if (!token) return fail(token.error());
  // The listener behind the URL demands the event token when one is set, so the relay must send it.
  agentRegistration registration{.Repo = flags.repo,
                                 .Issue = flags.issue,
                                 .Branch = flags.branch,
                                 .URL = withEventToken(flags.url, *token)};
  if (auto status = relayCall(io.env, verb.method, flags.relay + "/register", registration); !status)
    return failf("{}: {}", verb.gerund, redactEventToken(status.error().message(), *token));
  io.out << fmt::format("{}: relay={} repo={} url={}\n", verb.done, flags.relay, flags.repo, flags.url);
  return {};
}

}  // namespace

Status runRegister(const RelayFlags& flags, Io& io) { return runRelayVerb(kRegister, flags, io); }

Status runDeregister(const RelayFlags& flags, Io& io) { return runRelayVerb(kDeregister, flags, io); }

}  // namespace korva::agent
