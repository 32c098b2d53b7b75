// `relay run`: resolves the webhook secret and the data directory, picks up the registrations and the
// events still waiting, serves the HTTP interface, and on SIGINT or SIGTERM stops; undelivered events
// stay on disk for the next start.
#include <atomic>
#include <chrono>

#include "base/fs.h"
#include "base/log.h"
#include "base/open_file_limit.h"
#include "base/shutdown_signals.h"
#include "base/strings.h"
#include "base/time.h"
#include "core/credentials.h"
#include "core/event_token.h"
#include "core/service_endpoints.h"
#include "net/http_server.h"
#include "relay/catch_up.h"
#include "relay/commands.h"
#include "relay/event_router.h"
#include "relay/forwarded_ledger.h"
#include "relay/http_api.h"
#include "relay/intake.h"
#include "relay/metrics.h"
#include "relay/webhook_signature.h"

namespace korva::relay {
namespace {

// Requests in progress get kStopLimit to finish; then catch-up and the deliveries under way end.
constexpr std::chrono::seconds kStopLimit{2};
constexpr std::chrono::seconds kExitLimit{5};

Result<std::string> webhookSecret(const RunOptions& opts, const Environment& env) {
  if (!opts.webhookSecretFile.empty()) {
    auto bytes = fs::readFile(opts.webhookSecretFile);
    if (!bytes) return fail(wrapf(bytes.error(), "reading the webhook secret"));
    std::string secret(trimSpace(*bytes));
    if (secret.empty()) return failf("the webhook secret file {} is empty", opts.webhookSecretFile);
    return secret;
  }
  return env.get(kWebhookSecretVariable);
}

// The token for catch-up's reads, found as the other Forgejo commands find theirs.
Result<std::string> forgejoToken(const RunOptions& opts, const Environment& env) {
  auto token = resolveTokenForUrl(env, opts.forgejoUrl);
  if (!token || token->empty())
    return failf(
        "no Forgejo token for catch-up: {} (set FORGEJO_TOKEN or configure tea, or turn catch-up "
        "off with --reconcile-interval 0)",
        token ? "none found" : token.error().message());
  return token;
}

std::string dataDirectory(const RunOptions& opts, const Environment& env) {
  if (!opts.dataDir.empty()) return opts.dataDir;
  return env.get("HOME") + "/.local/state/korva/relay";
}

}  // namespace

Status runRelay(const RunOptions& opts, Io& io) {
  if (opts.port < 0 || opts.port > 65535) return failf("invalid --port {}: expected 0 to 65535", opts.port);
  auto secret = webhookSecret(opts, io.env);
  if (!secret) return fail(secret.error());
  if (secret->empty() && !opts.insecureUnsigned)
    return failf(
        "no webhook secret: set --webhook-secret-file or {} (or --insecure-unsigned to take "
        "unsigned webhooks)",
        kWebhookSecretVariable);
  auto token = eventToken(io.env);
  if (!token) return fail(token.error());
  if (opts.reconcileInterval.count() < 0)
    return failf("invalid --reconcile-interval {}: must not be negative",
                 formatDuration(opts.reconcileInterval));
  const bool catchingUp = opts.reconcileInterval.count() > 0;
  std::string readToken;
  if (catchingUp) {
    auto found = forgejoToken(opts, io.env);
    if (!found) return fail(found.error());
    readToken = *found;
  }

  if (auto status = loadDigests(); !status) return status;

  // Before any thread starts, so that a signal always ends the start-up.
  ShutdownSignals signals(kExitLimit);

  if (secret->empty())
    logLine(
        "relay: warning: no webhook secret (--insecure-unsigned): anyone who reaches this port can "
        "send events");
  const std::string dataDir = dataDirectory(opts, io.env);
  EventRouter router({.dataDir = dataDir, .eventToken = *token}, io.env, io.clock);
  if (auto status = router.open(); !status) return fail(wrapf(status.error(), "opening {}", dataDir));

  // The file keeps its first name: it held comment ids alone before closed pull requests joined them.
  ForwardedLedger forwarded(dataDir + "/forwarded-comments");
  if (auto status = forwarded.open(); !status) return fail(wrapf(status.error(), "opening {}", dataDir));

  raiseOpenFileLimit();
  Intake intake(router, forwarded);
  RelayApi api(router, intake, {.webhookSecret = *secret, .eventToken = *token});
  CatchUp catchUp({.forgejoUrl = opts.forgejoUrl,
                   .token = readToken,
                   .interval = opts.reconcileInterval,
                   .stateFile = dataDir + "/catch-up.json"},
                  io.env, io.clock, router, intake);
  if (auto status = catchUp.open(); !status) return fail(wrapf(status.error(), "opening {}", dataDir));
  std::atomic<bool> stopping = false;
  HttpServer server;
  api.registerRoutes(server);
  // The relay takes events once its data is open, which is done before it serves.
  registerServiceEndpoints(server, {.eventToken = *token, .notReady = [&]() -> std::string {
                                      return stopping ? "shutting down" : "";
                                    }});
  const auto gauges = exportRouterGauges(router);
  auto port = server.bind(opts.listenAddress, opts.port);
  if (!port) return fail(port.error());

  signals.onFirstSignal([&] {
    logLine("relay: shutting down...");
    stopping = true;
    (void)server.stop(kStopLimit);
  });
  logf("relay: {} registrations, data in {}", router.registrations().size(), dataDir);
  logf("relay: listening on :{}", *port);
  server.start();
  if (catchingUp) catchUp.start();
  Status served = server.wait();
  signals.settle();
  catchUp.stop();
  router.stop();
  return served;
}

}  // namespace korva::relay
