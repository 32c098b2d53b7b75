/*
 * Drives a Chromium child process over two pipes. The constructor spawns it and checks that it
 * answers; from then on commands go through call(), which writes one JSON message and reads until
 * the answer with the same id arrives. open() must succeed before evaluate(), waitFor() or
 * screenshot(), because it stores the session id that their commands carry. Calls block the caller
 * and share the id counter and the receive buffer, so they must not overlap.
 */
#include "support/headless_browser.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>
#include <vector>

extern char** environ;

namespace korva::testing {
namespace {

constexpr auto kAnswerWait = std::chrono::seconds(30);

// Returns the first match in PATH order. With "/a:/b" it tries "/a/program", then "/b/program";
// begin is then 6, past the length of 5, and the loop ends.
std::optional<std::string> findOnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t begin = 0;
  while (begin <= dirs.size()) {
    size_t end = dirs.find(':', begin);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(begin, end - begin) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    begin = end + 1;
  }
  return std::nullopt;
}

std::string decodeBase64(const std::string& text) {
  // Four base64 characters make three bytes: 8 characters get 8 / 4 * 3 + 3 = 9 bytes of room for
  // the 6 decoded.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return {};
  // For "TQ==" the decoder reports 3 bytes; the two '=' take off 2 and leave the single byte "M".
  size_t size = static_cast<size_t>(n);
  // EVP_DecodeBlock counts the padding as zero bytes.
  for (size_t i = text.size(); i > 0 && text[i - 1] == '=' && size > 0; --i) --size;
  out.resize(size);
  return out;
}

}  // namespace

HeadlessBrowser::HeadlessBrowser() {
  auto chromium = findOnPath("chromium");
  if (!chromium) {
    startError_ = "no chromium on PATH (Debian package chromium)";
    return;
  }
  int commands[2], answers[2];
  // Close-on-exec keeps the original pipe ends out of Chromium; the copies made on descriptors 3
  // and 4 do not carry the flag.
  if (::pipe2(commands, O_CLOEXEC) != 0 || ::pipe2(answers, O_CLOEXEC) != 0) {
    startError_ = "cannot create pipes";
    return;
  }
  // The protocol pipes are the child's descriptors 3 (commands) and 4 (answers).
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, commands[0], 3);
  posix_spawn_file_actions_adddup2(&actions, answers[1], 4);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // The child leads a process group whose id is its own pid, which lets the destructor signal all
  // of the group through -pid_.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  std::vector<std::string> args = {*chromium,
                                   "--headless",
                                   "--no-sandbox",
                                   "--disable-gpu",
                                   "--no-first-run",
                                   "--no-default-browser-check",
                                   "--disable-extensions",
                                   "--hide-scrollbars",
                                   "--remote-debugging-pipe",
                                   "--user-data-dir=" + profile_.path(),
                                   "about:blank"};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int spawned = ::posix_spawn(&pid_, chromium->c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(commands[0]);
  ::close(answers[1]);
  // This process has closed its copies of the child's ends, so when the browser's are gone too, a
  // read returns 0 and call() gives up before its deadline.
  toBrowser_ = commands[1];
  fromBrowser_ = answers[0];
  if (spawned != 0) {
    // The destructor waits for and signals a process only when pid_ is above 0.
    pid_ = -1;
    startError_ = "cannot run " + *chromium;
    return;
  }
  // A successful spawn shows only that the process was created; an answer shows that the pipes
  // work. No page session exists yet, hence toPage is false.
  if (!call("Browser.getVersion", nlohmann::json::object(), false)) {
    startError_ = *chromium + " started but did not answer over the DevTools pipe";
    return;
  }
  started_ = true;
}

// A browser that answered at the start is asked to close first; in either case it has 5 seconds to
// exit before its group is killed.
HeadlessBrowser::~HeadlessBrowser() {
  if (pid_ > 0) {
    if (started_) call("Browser.close", nlohmann::json::object(), false);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Renderer and helper processes left behind in the group.
    ::kill(-pid_, SIGKILL);
  }
  if (toBrowser_ >= 0) ::close(toBrowser_);
  if (fromBrowser_ >= 0) ::close(fromBrowser_);
}

// The 30 seconds of kAnswerWait start once the command is written. Bytes that follow the answer's
// NUL stay in received_ for the next call.
std::optional<nlohmann::json> HeadlessBrowser::call(const std::string& method, nlohmann::json params,
                                                    bool toPage) {
  if (toBrowser_ < 0) return std::nullopt;
  const int id = nextId_++;
  nlohmann::json message = {{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (toPage) message["sessionId"] = session_;
  std::string bytes = message.dump();
  bytes.push_back('\0');
  // A pipe may accept only part of a long message, so each round goes on where the last write
  // stopped.
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(toBrowser_, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return std::nullopt;
    done += static_cast<size_t>(n);
  }
  auto deadline = std::chrono::steady_clock::now() + kAnswerWait;
  for (;;) {
    // Messages end with a NUL; events and answers to other commands are passed over.
    for (size_t end; (end = received_.find('\0')) != std::string::npos;) {
      // With exceptions turned off, text that is not JSON gives a discarded value, which the
      // is_object() test below skips.
      auto answer = nlohmann::json::parse(received_.substr(0, end), nullptr, false);
      received_.erase(0, end + 1);
      // Events have no id and count as 0, while ids start at 1. A late answer to a command that
      // timed out has an older id and is dropped too.
      if (!answer.is_object() || answer.value("id", 0) != id) continue;
      if (answer.contains("error") || !answer.contains("result")) return std::nullopt;
      return answer["result"];
    }
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Must come before poll, which takes a negative timeout as waiting without end.
    if (left.count() <= 0) return std::nullopt;
    pollfd ready{.fd = fromBrowser_, .events = POLLIN, .revents = 0};
    if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char buffer[65536];
    ssize_t n = ::read(fromBrowser_, buffer, sizeof buffer);
    if (n <= 0) return std::nullopt;
    received_.append(buffer, static_cast<size_t>(n));
  }
}

bool HeadlessBrowser::open(const std::string& url, int width, int height) {
  auto target = call("Target.createTarget", {{"url", "about:blank"}}, false);
  if (!target) return false;
  auto attached =
      call("Target.attachToTarget", {{"targetId", (*target)["targetId"]}, {"flatten", true}}, false);
  if (!attached) return false;
  session_ = (*attached)["sessionId"].get<std::string>();
  // Setting the viewport before navigating gives the page its size from the first layout. True
  // means that both commands were answered without a protocol error, not that the page has loaded;
  // use waitFor() for that.
  return call("Emulation.setDeviceMetricsOverride",
              {{"width", width}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", false}}, true) &&
         call("Page.navigate", {{"url", url}}, true);
}

std::optional<nlohmann::json> HeadlessBrowser::evaluate(const std::string& expression) {
  auto result = call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}}, true);
  // An exception thrown in the page still arrives as a normal answer, marked by exceptionDetails.
  if (!result || result->contains("exceptionDetails")) return std::nullopt;
  // An undefined result has no "value" and comes back as JSON null, distinct from nullopt.
  return (*result)["result"].value("value", nlohmann::json());
}

// Checks at least once, even with a timeout of zero, and takes a failed evaluation as not yet
// true. The deadline is looked at between evaluations, so one slow answer can outlast it.
bool HeadlessBrowser::waitFor(const std::string& expression, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The double negation makes any truthy value, such as a found element, a plain boolean.
    auto value = evaluate("!!(" + expression + ")");
    if (value && value->is_boolean() && value->get<bool>()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::optional<std::string> HeadlessBrowser::screenshot() {
  auto result = call("Page.captureScreenshot", {{"format", "png"}}, true);
  if (!result) return std::nullopt;
  return decodeBase64((*result)["data"].get<std::string>());
}

}  // namespace korva::testing
