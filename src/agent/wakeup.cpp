#include "agent/wakeup.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <ostream>
#include <thread>

#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"
#include "base/open_file_limit.h"
#include "base/output.h"
#include "base/shutdown_signals.h"
#include "base/strings.h"
#include "base/time.h"
#include "core/credentials.h"
#include "core/event_token.h"
#include "core/relay.h"
#include "core/service_endpoints.h"
#include "core/settings.h"
#include "core/slot_identity.h"
#include "net/http_client.h"

namespace korva::agent {
namespace {

constexpr std::chrono::hours kRelayRefresh{12};
constexpr std::chrono::seconds kShutdownLimit{5};
// Requests, then the deregistration, then the rest of the way out.
constexpr auto kExitLimit = kShutdownLimit + kExitDeregisterLimit + std::chrono::seconds(1);
constexpr std::chrono::seconds kRunningCheckLimit{2};
constexpr std::chrono::seconds kMatrixRequestLimit{30};

// Whole lines written one at a time from any thread: to a stream, or with one write(2) each to a file.
// Exact lines (WAKEUP lines, read by the agent) pass the stream's filter for terminals unchanged.
class LineOutput {
 public:
  explicit LineOutput(std::ostream& stream, bool exact = false) : stream_(&stream), exact_(exact) {}
  ~LineOutput() {
    if (fd_ >= 0) ::close(fd_);
  }
  LineOutput(const LineOutput&) = delete;
  LineOutput& operator=(const LineOutput&) = delete;

  // From now on lines go to the file, opened for appending (created owner-only when missing). The session
  // acts on what it reads there, so a file another user planted in /tmp (or may write) is refused.
  Status openFile(const std::string& path) {
    auto fd = fs::openOwnFile(path, O_WRONLY | O_APPEND | O_CREAT, 0600, fs::kWritableByOthers);
    if (!fd) return fail(wrapf(fd.error(), "opening log file {}", path));
    fd_ = *fd;
    return {};
  }

  void write(std::string_view line) {
    std::lock_guard lock(mu_);
    if (fd_ < 0) {
      if (exact_) {
        writeExact(*stream_, line);
      } else {
        stream_->write(line.data(), static_cast<std::streamsize>(line.size()));
      }
      stream_->flush();
      return;
    }
    while (!line.empty()) {
      ssize_t n = ::write(fd_, line.data(), line.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      line.remove_prefix(static_cast<size_t>(n));
    }
  }

  LineWriter writer() {
    return [this](std::string_view line) { write(line); };
  }

 private:
  std::mutex mu_;
  std::ostream* stream_;
  bool exact_;
  int fd_ = -1;
};

// The saved sync position, when the file holds one.
std::optional<matrix::syncCheckpoint> readCheckpoint(const std::string& path) {
  auto bytes = fs::readFile(path);
  if (!bytes) return std::nullopt;
  auto value = json::parse(*bytes);
  if (!value) return std::nullopt;
  auto checkpoint = matrix::checkpointFromJson(*value);
  if (!checkpoint) return std::nullopt;
  return *checkpoint;
}

std::string joinSorted(const std::set<std::string>& members) {
  std::string out;
  for (const auto& member : members) out += (out.empty() ? "" : ",") + member;
  return out;
}

// Whether a listener already answers on the port.
bool alreadyRunning(const Environment& env, const std::string& host, int port, std::stop_token stop) {
  HttpClient client(env, {.timeout = kRunningCheckLimit, .maxBodyBytes = 65536});
  auto response =
      client.send({.method = "GET", .url = fmt::format("http://{}:{}/healthz", host, port)}, stop);
  return response && response->status == 200;
}

Result<std::chrono::nanoseconds> pendingTtl(const Environment& env) {
  auto text = env.lookup("KORVA_PENDING_TTL");
  if (!text || text->empty()) return std::chrono::nanoseconds(kPendingTtl);
  auto ttl = parseDuration(*text);
  if (!ttl) return fail(wrap(ttl.error(), "KORVA_PENDING_TTL"));
  return *ttl;
}

// Registers the same record again every 12 hours until stopped.
std::jthread startRelayRefresh(const Environment& env, std::string url, agentRegistration registration,
                               std::string token, LineWriter err) {
  return std::jthread([&env, url = std::move(url), registration = std::move(registration),
                       token = std::move(token), err = std::move(err)](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any tick;
    std::unique_lock lock(mu);
    for (;;) {
      tick.wait_for(lock, stop, kRelayRefresh, [] { return false; });
      if (stop.stop_requested()) return;
      if (auto status = relayCall(env, "POST", url, registration); !status)
        err(fmt::format("warning: relay re-register failed: {}\n",
                        redactEventToken(status.error().message(), token)));
      else
        err("relay registration refreshed\n");
    }
  });
}

}  // namespace

std::set<std::string> parseFilter(const std::string& list) {
  std::set<std::string> members;
  if (list.empty()) return members;
  for (std::string_view piece : split(list, ",")) {
    piece = trimSpace(piece);
    if (!piece.empty()) members.emplace(piece);
  }
  return members;
}

MatrixFollow::MatrixFollow(WakeupListener& listener, const Environment& env, std::string homeserver,
                           const std::string& token, const std::string& mxid,
                           const std::vector<std::string>& allowSenders, LineWriter err,
                           std::string checkpointPath) {
  while (homeserver.ends_with('/')) homeserver.pop_back();
  matrix::matrixSyncClient client{std::move(homeserver), token,
                                  HttpClient(env, {.timeout = kMatrixRequestLimit, .target = "matrix"})};
  syncer_ = matrix::newMatrixSyncer(
      std::move(client), mxid, /*watchAll=*/false,
      [&listener](const std::string& room, const std::string& sender, const std::string& text) {
        listener.HandleMatrixMessage(room, sender, text);
      });
  syncer_->logf = [err](std::string_view line) { err(std::string(line) + "\n"); };
  syncer_->SetAllowedSenders(allowSenders);
  if (!checkpointPath.empty()) {
    syncer_->resumeFrom = readCheckpoint(checkpointPath);
    syncer_->saveCheckpoint = [path = std::move(checkpointPath), err](matrix::syncCheckpoint position) {
      position.savedAt = std::chrono::system_clock::now();
      auto bytes = json::encode(matrix::toJson(position));
      if (auto saved = fs::atomicReplace(path, bytes, 0600); !saved)
        err(fmt::format("matrix sync: saving the sync position: {}\n", saved.error().message()));
    };
  }
  listener.followRoomsWith(syncer_.get());
  loop_ = std::jthread([this, err](std::stop_token stop) {
    if (auto run = syncer_->Run(stop); !run)
      err(fmt::format("matrix sync exited: {}\n", run.error().message()));
  });
}

MatrixFollow::~MatrixFollow() { stop(); }

void MatrixFollow::stop() {
  loop_.request_stop();
  if (loop_.joinable()) loop_.join();
}

Status runWakeup(const WakeupOptions& opts, const WakeupFlagsGiven& given, Io& io) {
  const RelayFlags& relay = opts.relayFlags;
  if (relay.issue == 0 && relay.branch.empty() && !relay.all)
    return failf("one of --issue, --branch, or --all is required");
  auto token = eventToken(io.env);
  if (!token) return fail(token.error());
  const auto shown = [&](std::string_view text) { return redactEventToken(text, *token); };
  // Settings are checked before anything is done outside: a bad one must leave no registration behind.
  auto ttl = pendingTtl(io.env);
  if (!ttl) return fail(ttl.error());
  // Before any thread starts and before any outside call, so that a signal always ends the start-up.
  ShutdownSignals signals(kExitLimit);

  auto errOut = std::make_shared<LineOutput>(io.err);
  // Shared with on-dispatch tasks, which may outlive this run. Each diagnostic stays one line, whatever
  // the room names, senders or event types in it hold.
  LineWriter err = [errOut](std::string_view line) { errOut->write(diagnosticLine(line)); };

  std::string slot = opts.slot;
  int port = opts.port;
  if (!(given.slot && given.port)) {
    if (auto info = currentSlotInfo(io.env)) {
      if (!given.slot) slot = info->name;
      if (!given.port) {
        auto detected = listenerPort(*info);
        if (!detected) return fail(detected.error());
        port = *detected;
      }
    }
  }
  if (port < 0 || port > 65535) return failf("invalid --port {}: expected 0 to 65535", port);

  LineOutput wakeupOut(io.out, /*exact=*/true);
  std::string logFile = opts.logFile;
  if (!given.logFile && !slot.empty()) logFile = fmt::format("/tmp/wakeup-{}.log", slot);
  // Beside the log: what was accepted and not yet handed over, kept across a crash.
  std::shared_ptr<pendingJournal> journal;
  std::vector<pendingJournal::Entry> restored;
  // And the deliveries surfaced, so that a sender retrying across a restart is not surfaced twice.
  std::shared_ptr<DeliveryLedger> delivered;
  if (!logFile.empty()) {
    if (auto opened = wakeupOut.openFile(logFile); !opened) return opened;
    err(fmt::format("logging to {}\n", logFile));
    auto opened = pendingJournal::open(pendingJournal::pathBeside(logFile), restored);
    if (!opened) return fail(opened.error());
    journal = std::move(*opened);
    // Like the pending journal, kept through the listener's death, not the machine's.
    auto ledger = DeliveryLedger::open(logFile + ".deliveries", DeliveryLedger::kKeep,
                                       DeliveryLedger::Durability::processDeath);
    if (!ledger) return fail(ledger.error());
    delivered = std::move(*ledger);
  }

  // A listener bound to one address answers only there; on all interfaces, loopback reaches it.
  const bool allInterfaces =
      opts.listenAddress.empty() || opts.listenAddress == "0.0.0.0" || opts.listenAddress == "::";
  const std::string checkHost = allInterfaces ? "127.0.0.1"
                                : opts.listenAddress.find(':') != std::string::npos
                                    ? "[" + opts.listenAddress + "]"
                                    : opts.listenAddress;
  if (alreadyRunning(io.env, checkHost, port, signals.stopToken())) {
    err(fmt::format("wakeup listener already running on :{} — exiting (idempotent)\n", port));
    return {};
  }

  std::string listenerUrl = relay.url;
  if (listenerUrl.empty()) {
    auto ip = lanIP();
    if (!ip) return fail(wrap(ip.error(), "auto-detecting LAN IP"));
    listenerUrl = fmt::format("http://{}:{}/wakeup", *ip, port);
  }
  // The relay can only send what the URL carries: with an event token set, the token rides along.
  listenerUrl = withEventToken(listenerUrl, *token);
  ListenerSettings settings{.slot = slot,
                            .eventFilter = parseFilter(opts.events),
                            .workflowFilter = parseFilter(opts.workflows),
                            .eventPipe = opts.eventPipe,
                            .onDispatch = opts.onDispatch,
                            .transcriptPath = fmt::format("/tmp/claude-{}.log", slot),
                            .eventToken = *token};
  settings.pendingTtl = *ttl;
  settings.journal = journal;
  settings.delivered = delivered;

  WakeupListener listener(settings, wakeupOut.writer(), err, [&clock = io.clock] { return clock.now(); });
  listener.restore(restored);
  raiseOpenFileLimit();
  // Ready once the relay knows the listener, until it leaves.
  std::atomic<bool> registered = false;
  HttpServer server;
  listener.install(server);
  registerServiceEndpoints(server, {.eventToken = *token, .notReady = [&]() -> std::string {
                                      return registered ? "" : "not registered with the relay";
                                    }});
  // Bound before registering: a busy port must fail before the relay sends anything here.
  auto bound = server.bind(opts.listenAddress, port);
  if (!bound) return fail(bound.error());

  std::mutex matrixMu;
  std::unique_ptr<MatrixFollow> matrixFollow;  // guarded by matrixMu
  auto stopMatrix = [&] {
    std::lock_guard lock(matrixMu);
    if (matrixFollow) matrixFollow->stop();
  };
  signals.onFirstSignal([&] {
    err("shutting down...\n");
    registered = false;
    {
      // Only asked here: its requests end with the stop, and the loop is waited for after serving.
      std::lock_guard lock(matrixMu);
      if (matrixFollow) matrixFollow->requestStop();
    }
    (void)server.stop(kShutdownLimit);
  });

  agentRegistration registration{
      .Repo = relay.repo, .Issue = relay.issue, .Branch = relay.branch, .URL = listenerUrl};
  std::string registerUrl = relay.relay + "/register";
  const auto deregister = [&](std::chrono::milliseconds limit) {
    if (auto status = relayCall(io.env, "DELETE", registerUrl, registration, {}, limit); !status)
      err(fmt::format("warning: deregister failed: {}\n", shown(status.error().message())));
    else
      err("deregistered\n");
  };
  if (auto status = relayCall(io.env, "POST", registerUrl, registration, signals.stopToken()); !status) {
    signals.settle();
    if (!signals.received()) return failf("registering with relay: {}", shown(status.error().message()));
    // The relay may have applied the registration before its answer was cut off.
    deregister(kExitDeregisterLimit);
    return {};
  }
  err(fmt::format("registered: relay={} repo={} url={}\n", relay.relay, relay.repo, shown(listenerUrl)));
  registered = true;

  // The line follows the flag, not the set: a flag of only separators gives an empty set (no filtering),
  // and the line shows that.
  if (!opts.events.empty()) err(fmt::format("event filter: {}\n", joinSorted(settings.eventFilter)));
  if (!opts.workflows.empty()) err(fmt::format("workflow filter: {}\n", joinSorted(settings.workflowFilter)));

  std::jthread refresh = startRelayRefresh(io.env, registerUrl, registration, *token, err);

  if (auto credentials = loadSlotCredentials(io.env, slot);
      credentials && !credentials->MatrixToken.empty()) {
    // Under the lock the shutdown action takes: a signal either came before (no loop is started)
    // or finds the loop to stop.
    std::lock_guard lock(matrixMu);
    if (!signals.received()) {
      matrixFollow =
          std::make_unique<MatrixFollow>(listener, io.env, deploymentSettings().matrixHomeserverUrl,
                                         credentials->MatrixToken, credentials->MatrixMXID, opts.allowSenders,
                                         err, logFile.empty() ? "" : MatrixFollow::checkpointBeside(logFile));
      err(fmt::format("matrix sync started as {}\n", credentials->MatrixMXID));
    }
  }

  err(fmt::format("wakeup listener ready on :{}\n", *bound));
  server.start();
  Status served = server.wait();
  signals.settle();

  // Whatever ended serving, the registration goes: the relay must not keep sending events here.
  deregister(signals.received() ? kExitDeregisterLimit : kRelayCallLimit);
  stopMatrix();
  return served;
}

}  // namespace korva::agent
