// `dispatcher run`: the routing daemon. Resolves its flags, restores the state file, registers a wildcard
// listener with the relay, serves the HTTP interface, optionally follows Matrix rooms, and on SIGINT or
// SIGTERM deregisters and stops.
#include <fmt/ranges.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "base/fs.h"
#include "base/log.h"
#include "base/open_file_limit.h"
#include "base/shutdown_signals.h"
#include "base/strings.h"
#include "base/time.h"
#include "core/credentials.h"
#include "core/event_token.h"
#include "core/relay.h"
#include "core/service_endpoints.h"
#include "dispatcher/commands.h"
#include "dispatcher/dashboard.h"
#include "dispatcher/dispatcher.h"
#include "dispatcher/etcd_dispatchers.h"
#include "dispatcher/http_api.h"
#include "dispatcher/matrix_follower.h"
#include "dispatcher/metrics.h"
#include "dispatcher/slot_flags.h"
#include "dispatcher/state_file_store.h"
#include "net/http_server.h"

namespace korva::dispatcher {
namespace {

constexpr auto kRelayRefreshInterval = std::chrono::hours(12);
constexpr auto kRelayRetryInterval = std::chrono::seconds(10);
// Requests in progress are cut off after kStopLimit; then the deregistration and the rest of the way out.
constexpr std::chrono::milliseconds kStopLimit{100};
constexpr auto kExitLimit = std::chrono::seconds(5);
// The slots' Forgejo tokens as name=token entries, the environment form of --slot-tokens-file.
constexpr std::string_view kSlotTokensVariable = "KORVA_SLOT_TOKENS";

Result<std::string> forgejoToken(const RunOptions& opts, const Environment& env) {
  if (!opts.forgejoToken.empty()) return opts.forgejoToken;
  auto token = resolveTokenForUrl(env, opts.forgejoUrl);
  if (!token)
    return failf("no Forgejo token: {} (set --forgejo-token or FORGEJO_TOKEN, or configure tea)",
                 token.error().message());
  return token;
}

std::string matrixBotToken(const RunOptions& opts, const Environment& env) {
  if (!opts.matrixBotToken.empty()) return opts.matrixBotToken;
  if (std::string token = env.get("MATRIX_BOT_TOKEN"); !token.empty()) return token;
  auto file = fs::readFile(env.get("HOME") + "/.config/korva/matrix-bot-token");
  return file ? std::string(trimSpace(*file)) : std::string();
}

std::string matrixSyncToken(const RunOptions& opts, const Environment& env) {
  if (!opts.matrixSyncToken.empty()) return opts.matrixSyncToken;
  if (std::string token = env.get("MATRIX_SYNC_TOKEN"); !token.empty()) return token;
  auto table = loadAllCredentials(env);
  if (!table) return {};
  auto entry = table->find("korva-dispatcher");
  if (entry == table->end() || entry->second.MatrixToken.empty()) return {};
  logLine("dispatcher: matrix sync token auto-discovered from credentials.json (korva-dispatcher)");
  return entry->second.MatrixToken;
}

// Keeps the registration alive until stopped: re-registers every 12 hours. Not registered yet (a
// dispatcher that began to act over etcd), it registers at once, and again every kRelayRetryInterval
// until the relay accepts.
void keepRegistered(std::stop_token stop, const Environment& env, const std::string& relay,
                    const agentRegistration& registration, const std::string& token, bool registered) {
  std::mutex mu;
  std::condition_variable_any wake;
  std::unique_lock lock(mu);
  for (;;) {
    wake.wait_for(lock, stop, registered ? kRelayRefreshInterval : std::chrono::seconds(0),
                  [] { return false; });
    if (stop.stop_requested()) return;
    const std::string url = redactEventToken(registration.URL, token);
    if (auto status = relayCall(env, "POST", relay + "/register", registration, stop); !status) {
      const std::string why = redactEventToken(status.error().message(), token);
      if (registered) {
        logf("dispatcher: relay re-register failed: {}", why);
        continue;
      }
      logf("dispatcher: registering with relay failed: {}", why);
      wake.wait_for(lock, stop, kRelayRetryInterval, [] { return false; });
    } else if (registered) {
      logf("dispatcher: relay registration refreshed relay={} url={}", relay, url);
    } else {
      logf("dispatcher: registered wildcard with relay relay={} repo={} url={}", relay, registration.Repo,
           url);
      registered = true;
    }
  }
}

// Who acts, as the leader key shows it: this host and process, and where it answers.
std::string candidateName(const std::string& selfURL) {
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  return fmt::format("{} pid {} {}", host, ::getpid(), selfURL);
}

// --etcd: the members, host:port each.
Result<EtcdSettings> etcdSettings(const RunOptions& opts, const std::string& candidate) {
  EtcdSettings settings{.prefix = opts.etcdPrefix.empty() ? "/korva/" + opts.repo + "/" : opts.etcdPrefix,
                        .candidate = candidate};
  for (std::string_view rest = opts.etcd; !rest.empty();) {
    const std::size_t comma = rest.find(',');
    const std::string_view endpoint = trimSpace(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (endpoint.empty())
      return failf("invalid --etcd {}: expected host:port,host:port,...", goQuote(opts.etcd));
    settings.endpoints.emplace_back(endpoint);
  }
  // etcd grants no lease shorter than its election can settle in (2 seconds with its default timing).
  const auto lease = std::chrono::ceil<std::chrono::seconds>(opts.etcdLease);
  if (lease < std::chrono::seconds(2))
    return failf("invalid --etcd-lease {}: expected at least 2s", formatDuration(opts.etcdLease));
  settings.lease = lease;
  return settings;
}

// The slots' own Forgejo tokens from KORVA_SLOT_TOKENS, then --slot-tokens-file, then --slot-token: a
// later source overrides an earlier one for the same slot.
Status slotTokens(const RunOptions& opts, const Environment& env, std::vector<SlotConfig>& slots) {
  if (auto status = applySlotTokenList(slots, env.get(kSlotTokensVariable), kSlotTokensVariable); !status)
    return status;
  if (!opts.slotTokensFile.empty()) {
    auto text = fs::readOwnFile(opts.slotTokensFile, fs::kOpenToOthers);
    if (!text) return failf("--slot-tokens-file: {}", text.error().message());
    if (auto status = applySlotTokenList(slots, *text, "--slot-tokens-file"); !status) return status;
  }
  if (auto status = applySlotTokens(slots, opts.slotTokens); !status) return status;
  if (!opts.slotTokens.empty())
    logf(
        "dispatcher: warning: --slot-token shows the token to every local user (ps, /proc/PID/cmdline); "
        "use --slot-tokens-file or {}",
        kSlotTokensVariable);
  return {};
}

// Without the event token anyone could send a slot work and read its dispatch message back, so the
// tokens stay here; the operator learns once which.
void warnWithheldTokens(const std::vector<SlotConfig>& slots, const std::string& botToken) {
  std::vector<std::string> withheld;
  std::string slotNames;
  for (const SlotConfig& slot : slots)
    if (!slot.Token.empty()) slotNames += (slotNames.empty() ? "" : ", ") + slot.Name;
  if (!slotNames.empty()) withheld.push_back("the Forgejo tokens of " + slotNames);
  if (!botToken.empty()) withheld.push_back("the Matrix bot token");
  if (withheld.empty()) return;
  logf(
      "dispatcher: warning: {} not set: {} left out of dispatch messages (slot listeners would show "
      "them to anyone who can reach them)",
      kEventTokenVariable, fmt::join(withheld, " and "));
}

// What /readyz reports: the dispatcher routes once it acts (over etcd, one of several does), its state is
// loaded and the relay knows it. A Service sends traffic to the acting one alone.
struct Readiness {
  std::atomic<bool> stateLoaded = false;
  std::atomic<bool> registered = false;
};

std::string notReady(const Readiness& readiness, const DispatcherSource& source) {
  const auto dispatcher = source.acting();
  if (!dispatcher) return "not acting";
  if (dispatcher->stopping()) return "shutting down";
  if (!readiness.stateLoaded) return "state not loaded";
  if (!readiness.registered) return "not registered with the relay";
  return {};
}

}  // namespace

Status runDispatcher(const RunOptions& opts, Io& io) {
  auto slots = parseSlotFlags(opts.slots);
  if (!slots) return fail(slots.error());
  if (slots->empty()) return failf("at least one --slot is required");
  if (auto status = slotTokens(opts, io.env, *slots); !status) return status;
  if (auto status = applySlotMatrixRooms(*slots, opts.slotMatrixRooms); !status) return status;

  auto token = forgejoToken(opts, io.env);
  if (!token) return fail(token.error());
  auto eventSecret = eventToken(io.env);
  if (!eventSecret) return fail(eventSecret.error());

  std::string selfURL = opts.selfUrl;
  if (selfURL.empty()) {
    auto ip = lanIP();
    if (!ip) return fail(wrapf(ip.error(), "detecting LAN IP"));
    selfURL = fmt::format("http://{}:{}", *ip, opts.port);
  }
  // The relay can only send what the URL carries: with an event token set, the token rides along.
  const std::string listenerURL = withEventToken(selfURL + "/wakeup", *eventSecret);
  // What log lines and errors show in its place.
  const auto shown = [&](std::string_view text) { return redactEventToken(text, *eventSecret); };

  auto commenter = std::make_shared<HTTPCommenter>(
      opts.forgejoUrl, *token,
      std::make_shared<const HttpClient>(
          io.env, HttpClientOptions{.timeout = std::chrono::seconds(10), .target = "forgejo"}));
  const std::string botToken = matrixBotToken(opts, io.env);

  if (opts.matrixRoomRouting != "any" && opts.matrixRoomRouting != "bound")
    return failf("invalid --matrix-room-routing {}: expected any or bound", goQuote(opts.matrixRoomRouting));

  if (opts.port < 0 || opts.port > 65535) return failf("invalid --port {}: expected 0 to 65535", opts.port);
  const bool overEtcd = !opts.etcd.empty();
  auto etcd = overEtcd ? etcdSettings(opts, candidateName(selfURL)) : Result<EtcdSettings>();
  if (!etcd) return fail(etcd.error());
  // The default path lies in /tmp, where anyone may plant a file whose queue would be handed to the slots.
  if (!overEtcd && !opts.stateFile.empty()) {
    auto state = fs::readOwnFile(opts.stateFile, fs::kWritableByOthers);
    if (!state && !state.error().is<fs::NotFound>()) return failf("state file: {}", state.error().message());
  }

  // Before any thread starts and before any outside call, so that a signal always ends the start-up.
  ShutdownSignals signals(kExitLimit);

  if (eventSecret->empty()) warnWithheldTokens(*slots, botToken);
  const auto makeDispatcher = [&](std::unique_ptr<StateStore> store) {
    auto dispatcher = std::make_unique<Dispatcher>(io.env, io.clock, opts.repo, selfURL, opts.relay, botToken,
                                                   *slots, commenter, std::move(store));
    dispatcher->setRoomBoundMatrix(opts.matrixRoomRouting == "bound");
    dispatcher->setEventToken(*eventSecret);
    dispatcher->postAcksAfterAnswer();
    return dispatcher;
  };

  const agentRegistration registration{.Repo = opts.repo, .URL = listenerURL};
  const bool registering = !opts.noRelay;
  // Over etcd a dispatcher loads its state when it begins to act, and registers with the relay then.
  Readiness readiness;
  readiness.stateLoaded = overEtcd;
  readiness.registered = overEtcd || !registering;
  const auto deregister = [&](std::chrono::milliseconds limit = kRelayCallLimit) {
    if (!registering) return;
    if (auto status = relayCall(io.env, "DELETE", opts.relay + "/register", registration, {}, limit); !status)
      logf("dispatcher: deregister failed: {}", shown(status.error().message()));
  };
  std::jthread refresher;
  const auto keepRegistration = [&](bool registered) {
    if (registering)
      refresher =
          std::jthread(keepRegistered, std::cref(io.env), opts.relay, registration, *eventSecret, registered);
  };
  MatrixFollower matrix(io.env, opts.matrixHomeserver, matrixSyncToken(opts, io.env));

  // With a state file one dispatcher acts from the start; over etcd, one at a time among several, and this
  // one only while elected: it registers with the relay and follows Matrix while it acts.
  std::unique_ptr<Dispatcher> sole;
  std::unique_ptr<DispatcherSource> source;
  std::unique_ptr<EtcdDispatchers> elected;
  if (!overEtcd) {
    sole = makeDispatcher(storeForStateFile(opts.stateFile));
    (void)sole->load();
    readiness.stateLoaded = true;
    sole->startDrain();
    source = std::make_unique<SoleDispatcher>(*sole);
  } else {
    // While it acts, this dispatcher drains the queue, keeps the relay registration and follows Matrix.
    const auto beginActing = [&](Dispatcher& dispatcher) {
      countTakeover();
      dispatcher.startDrain();
      keepRegistration(false);
      matrix.start(dispatcher);
    };
    const auto standBy = [&](Dispatcher&) {
      matrix.stop();
      if (refresher.joinable()) {
        refresher.request_stop();
        refresher.join();
      }
    };
    elected = std::make_unique<EtcdDispatchers>(
        io.env, *etcd, *slots, *eventSecret,
        EtcdDispatchers::Hooks{.make = makeDispatcher, .acting = beginActing, .standingBy = standBy});
  }
  const DispatcherSource& routes = sole ? *source : *elected;

  // Bound before registering: a busy port must fail before the relay sends anything here.
  // Outlives the server, whose streams it relays.
  std::unique_ptr<Dashboard> dashboard;
  if (opts.dashboard) dashboard = std::make_unique<Dashboard>(io.env, opts.forgejoUrl, opts.repo, *token);
  raiseOpenFileLimit();
  HttpServer server;
  registerRoutes(server, routes);
  registerServiceEndpoints(server,
                           {.eventToken = *eventSecret, .notReady = [&] { return notReady(readiness, routes); }});
  const auto gauges = exportDispatcherGauges(routes);
  if (dashboard) registerDashboardRoutes(server, routes, *dashboard);
  auto port = server.bind(opts.listenAddress, opts.port);
  if (!port) return fail(port.error());

  if (!registering) {
    logLine("dispatcher: --no-relay set — skipping relay registration; Forgejo events disabled");
  } else if (!overEtcd) {
    if (auto status = relayCall(io.env, "POST", opts.relay + "/register", registration, signals.stopToken());
        !status) {
      if (signals.received()) {
        logLine("dispatcher: shutting down...");
        // The relay may have applied the registration before its answer was cut off.
        deregister(kExitDeregisterLimit);
        return {};
      }
      return failf("registering with relay: {}", shown(status.error().message()));
    }
    logf("dispatcher: registered wildcard with relay relay={} repo={} url={}", opts.relay, opts.repo,
         shown(listenerURL));
    readiness.registered = true;
    keepRegistration(true);
  }

  std::atomic<bool> signalled = false;
  signals.onFirstSignal([&] {
    logLine("dispatcher: shutting down...");
    if (sole) {
      // Routing not yet decided gives up at once, and calls to slots under way are cut off.
      sole->stop();
      deregister(kExitDeregisterLimit);
    } else {
      // The registration is the acting dispatcher's, and goes before the role does: the next one to act
      // registers again.
      if (auto acting = elected->acting()) {
        acting->stop();
        deregister(kExitDeregisterLimit);
      }
      elected->stop();
    }
    signalled = true;
    // Requests still in progress are cut off rather than waited for.
    (void)server.stop(kStopLimit);
  });

  if (sole) matrix.start(*sole);
  if (elected) {
    logf("dispatcher: state in etcd at {} under {}; standing by until elected", opts.etcd, etcd->prefix);
    elected->start();
  }

  if (dashboard) logf("dispatcher: dashboard at {}{}", selfURL, kDashboardPath);
  logf("dispatcher: listening on :{}", *port);
  server.start();
  Status served = server.wait();
  signals.settle();
  if (signalled) return {};
  // Serving failed: the registration must not keep sending events to a daemon that is gone.
  if (sole || elected->acting()) deregister();
  if (!served) return served;
  return {};
}

}  // namespace korva::dispatcher
