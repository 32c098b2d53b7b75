#include "agent/wakeup.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <thread>

#include "base/strings.h"
#include "base/system_error.h"
#include "base/time.h"
#include "build_config.h"
#include "core/credentials.h"
#include "core/relay.h"
#include "core/slot_identity.h"
#include "net/http_client.h"

namespace korva::agent {
namespace {

constexpr std::chrono::hours kRelayRefresh{12};
constexpr std::chrono::seconds kShutdownLimit{5};
constexpr std::chrono::seconds kRunningCheckLimit{2};
constexpr std::chrono::seconds kMatrixRequestLimit{30};

// Whole lines written one at a time from any thread: to a stream, or with one write(2) each to a file.
class LineOutput {
 public:
  explicit LineOutput(std::ostream& stream) : stream_(&stream) {}
  ~LineOutput() {
    if (fd_ >= 0) ::close(fd_);
  }
  LineOutput(const LineOutput&) = delete;
  LineOutput& operator=(const LineOutput&) = delete;

  // From now on lines go to the file, opened for appending (created owner-only when missing).
  Status openFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return fail(wrapf(pathError("open", path, errno), "opening log file {}", path));
    fd_ = fd;
    return {};
  }

  void write(std::string_view line) {
    std::lock_guard lock(mu_);
    if (fd_ < 0) {
      stream_->write(line.data(), static_cast<std::streamsize>(line.size()));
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
  int fd_ = -1;
};

std::string joinSorted(const std::set<std::string>& members) {
  std::string out;
  for (const auto& member : members) out += (out.empty() ? "" : ",") + member;
  return out;
}

// Blocks SIGINT and SIGTERM in this thread and every thread started after it, so that only the
// watcher's sigtimedwait receives them. They stay blocked: a second signal during shutdown is ignored.
sigset_t blockShutdownSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

// Whether a listener already answers on the port.
bool alreadyRunning(const Environment& env, int port) {
  HttpClient client(env, {.timeout = kRunningCheckLimit});
  auto response = client.send({.method = "GET", .url = fmt::format("http://127.0.0.1:{}/healthz", port)});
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
                               LineWriter err) {
  return std::jthread([&env, url = std::move(url), registration = std::move(registration),
                       err = std::move(err)](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any tick;
    std::unique_lock lock(mu);
    for (;;) {
      tick.wait_for(lock, stop, kRelayRefresh, [] { return false; });
      if (stop.stop_requested()) return;
      if (auto status = relayCall(env, "POST", url, registration); !status)
        err(fmt::format("warning: relay re-register failed: {}\n", status.error().message()));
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
                           const std::vector<std::string>& allowSenders, LineWriter err) {
  while (homeserver.ends_with('/')) homeserver.pop_back();
  matrix::matrixSyncClient client{std::move(homeserver), token,
                                  HttpClient(env, {.timeout = kMatrixRequestLimit})};
  syncer_ = matrix::newMatrixSyncer(
      std::move(client), mxid, /*watchAll=*/false,
      [&listener](const std::string& room, const std::string& sender, const std::string& text) {
        listener.HandleMatrixMessage(room, sender, text);
      });
  syncer_->logf = [err](std::string_view line) { err(std::string(line) + "\n"); };
  syncer_->SetAllowedSenders(allowSenders);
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
  // Settings are checked before anything is done outside: a bad one must leave no registration behind.
  auto ttl = pendingTtl(io.env);
  if (!ttl) return fail(ttl.error());
  sigset_t shutdownSignals = blockShutdownSignals();

  auto errOut = std::make_shared<LineOutput>(io.err);
  // Shared with on-dispatch tasks, which may outlive this run.
  LineWriter err = [errOut](std::string_view line) { errOut->write(line); };

  std::string slot = opts.slot;
  int port = opts.port;
  if (!(given.slot && given.port)) {
    if (auto info = currentSlotInfo(io.env)) {
      if (!given.slot) slot = info->name;
      if (!given.port) port = info->port;
    }
  }

  LineOutput wakeupOut(io.out);
  std::string logFile = opts.logFile;
  if (!given.logFile && !slot.empty()) logFile = fmt::format("/tmp/wakeup-{}.log", slot);
  if (!logFile.empty()) {
    if (auto opened = wakeupOut.openFile(logFile); !opened) return opened;
    err(fmt::format("logging to {}\n", logFile));
  }

  if (alreadyRunning(io.env, port)) {
    err(fmt::format("wakeup listener already running on :{} — exiting (idempotent)\n", port));
    return {};
  }

  std::string listenerUrl = relay.url;
  if (listenerUrl.empty()) {
    auto ip = lanIP();
    if (!ip) return fail(wrap(ip.error(), "auto-detecting LAN IP"));
    listenerUrl = fmt::format("http://{}:{}/wakeup", *ip, port);
  }
  agentRegistration registration{
      .Repo = relay.repo, .Issue = relay.issue, .Branch = relay.branch, .URL = listenerUrl};
  std::string registerUrl = relay.relay + "/register";
  if (auto status = relayCall(io.env, "POST", registerUrl, registration); !status)
    return fail(wrap(status.error(), "registering with relay"));
  err(fmt::format("registered: relay={} repo={} url={}\n", relay.relay, relay.repo, listenerUrl));

  ListenerSettings settings{.slot = slot,
                            .eventFilter = parseFilter(opts.events),
                            .workflowFilter = parseFilter(opts.workflows),
                            .eventPipe = opts.eventPipe,
                            .onDispatch = opts.onDispatch,
                            .transcriptPath = fmt::format("/tmp/claude-{}.log", slot)};
  if (!settings.eventFilter.empty()) err(fmt::format("event filter: {}\n", joinSorted(settings.eventFilter)));
  if (!settings.workflowFilter.empty())
    err(fmt::format("workflow filter: {}\n", joinSorted(settings.workflowFilter)));
  settings.pendingTtl = *ttl;

  WakeupListener listener(std::move(settings), wakeupOut.writer(), err,
                          [&clock = io.clock] { return clock.now(); });
  HttpServer server;
  listener.install(server);

  std::jthread refresh = startRelayRefresh(io.env, registerUrl, registration, err);

  std::unique_ptr<MatrixFollow> matrixFollow;
  if (auto credentials = loadSlotCredentials(io.env, slot);
      credentials && !credentials->MatrixToken.empty()) {
    matrixFollow = std::make_unique<MatrixFollow>(listener, io.env, buildConfig::matrixHomeserverUrl,
                                                  credentials->MatrixToken, credentials->MatrixMXID,
                                                  opts.allowSenders, err);
    err(fmt::format("matrix sync started as {}\n", credentials->MatrixMXID));
  }
  auto stopMatrix = [&] {
    if (matrixFollow) matrixFollow->stop();
  };

  std::jthread signalWatch([&](std::stop_token stop) {
    const timespec tick{.tv_sec = 0, .tv_nsec = 200'000'000};
    while (!stop.stop_requested()) {
      if (sigtimedwait(&shutdownSignals, nullptr, &tick) < 0) continue;
      err("shutting down...\n");
      stopMatrix();
      (void)server.stop(kShutdownLimit);
      return;
    }
  });

  err(fmt::format("wakeup listener ready on :{}\n", port));
  auto bound = server.bind("0.0.0.0", port);
  Status served = bound ? (server.start(), server.wait()) : Status(fail(bound.error()));
  if (!served) {
    // The registration stays at the relay: only a clean exit removes it.
    signalWatch.request_stop();
    stopMatrix();
    return served;
  }

  if (auto status = relayCall(io.env, "DELETE", registerUrl, registration); !status)
    err(fmt::format("warning: deregister failed: {}\n", status.error().message()));
  else
    err("deregistered\n");
  stopMatrix();
  return {};
}

}  // namespace korva::agent
