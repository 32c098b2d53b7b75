#include "agent/thoughts.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "base/json.h"

namespace korva::agent {
namespace {

using SteadyClock = std::chrono::steady_clock;

// How often a waiting follower checks whether its observer is still there.
constexpr std::chrono::milliseconds kGoneCheck{100};
constexpr size_t kReadBuffer = 4096;

// The transcript fields a display event is built from.
struct transcriptLine {
  std::string Type;
  std::string Subtype;
  nlohmann::ordered_json Message;  // null when absent
  std::string ToolUseID;
  json::RawJson Content;
  bool IsError = false;
  std::string Result;
  std::string SessionID;
};

void readJson(json::Reader& reader, transcriptLine& out) {
  reader.field("type", out.Type)
      .field("subtype", out.Subtype)
      .field("message", out.Message)
      .field("tool_use_id", out.ToolUseID)
      .field("content", out.Content)
      .field("is_error", out.IsError)
      .field("result", out.Result)
      .field("session_id", out.SessionID);
}

// The "content" of a message object; an error when the message is neither an object nor null.
std::optional<json::RawJson> messageContent(const nlohmann::ordered_json& message) {
  if (!message.is_object()) return std::nullopt;
  json::Reader reader(message);
  json::RawJson content;
  reader.field("content", content);
  if (!reader.status()) return std::nullopt;
  return content;
}

// Waits up to `duration`, checking for the observer leaving; false when it left.
bool waitPresent(ThoughtSink& sink, std::chrono::milliseconds duration) {
  auto deadline = SteadyClock::now() + duration;
  while (!sink.gone()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left <= std::chrono::milliseconds::zero()) return true;
    ::poll(nullptr, 0, static_cast<int>(std::min(left, kGoneCheck).count()));
  }
  return false;
}

class Follower {
 public:
  Follower(ThoughtSink& sink, int fd) : sink_(sink), fd_(fd) {}

  // Sends the display event of every complete line that can be read now; an incomplete last piece
  // waits for the rest of its line.
  void readNewLines() {
    char buffer[kReadBuffer];
    for (;;) {
      ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      piece_.append(buffer, static_cast<size_t>(n));
      size_t start = 0;
      for (size_t end; (end = piece_.find('\n', start)) != std::string::npos; start = end + 1)
        sendLine(std::string_view(piece_).substr(start, end - start));
      piece_.erase(0, start);
    }
  }

 private:
  void sendLine(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    std::string clean = stripANSI(line);
    if (clean.empty() || clean.front() != '{') return;
    std::string event = formatThoughtEvent(clean);
    if (!event.empty()) sink_.send(fmt::format("data: {}\n\n", event));
  }

  ThoughtSink& sink_;
  int fd_;
  std::string piece_;  // the start of a line whose "\n" has not been written yet
};

// Becomes readable when the transcript is written to, so new lines go out without waiting for the tick.
class ChangeWatch {
 public:
  explicit ChangeWatch(const std::string& path) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ >= 0 && ::inotify_add_watch(fd_, path.c_str(), IN_MODIFY) < 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~ChangeWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  ChangeWatch(const ChangeWatch&) = delete;
  ChangeWatch& operator=(const ChangeWatch&) = delete;

  // Waits until the file changes or `limit` passes.
  void wait(std::chrono::milliseconds limit) {
    pollfd watched{.fd = fd_, .events = POLLIN, .revents = 0};
    ::poll(&watched, fd_ >= 0 ? 1 : 0, static_cast<int>(limit.count()));
    if (fd_ < 0) return;
    char events[4096];
    while (::read(fd_, events, sizeof events) > 0) {
    }
  }

 private:
  int fd_;
};

}  // namespace

void tailThoughts(ThoughtSink& sink, const std::string& path, const TailTiming& timing) {
  int fd;
  while ((fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC)) < 0) {
    sink.send(": waiting for session\n\n");
    if (!waitPresent(sink, timing.waitRetry)) return;
  }
  ChangeWatch watch(path);
  Follower follower(sink, fd);
  sink.send(": connected\n\n");
  follower.readNewLines();
  auto nextKeepAlive = SteadyClock::now() + timing.keepAlive;
  while (!sink.gone()) {
    auto untilKeepAlive = std::chrono::ceil<std::chrono::milliseconds>(nextKeepAlive - SteadyClock::now());
    watch.wait(std::clamp(untilKeepAlive, std::chrono::milliseconds::zero(), timing.readTick));
    if (sink.gone()) break;
    if (SteadyClock::now() >= nextKeepAlive) {
      sink.send(": \n\n");
      nextKeepAlive = SteadyClock::now() + timing.keepAlive;
    }
    follower.readNewLines();
  }
  ::close(fd);
}

std::string stripANSI(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r') continue;
    if (c != '\x1b') {
      out += c;
      continue;
    }
    if (i + 1 == text.size()) break;
    if (text[i + 1] != '[') {
      ++i;  // a two-byte escape
      continue;
    }
    i += 2;  // past ESC [
    if (i < text.size() && std::string_view("<=>?").find(text[i]) != std::string_view::npos) ++i;
    while (i < text.size() && ((text[i] >= '0' && text[i] <= '9') || text[i] == ';')) ++i;
    // `i` now stands on the final byte, which the loop's increment skips.
  }
  return out;
}

std::string formatThoughtEvent(std::string_view line) {
  auto value = json::parse(line);
  if (!value || !(value->is_object() || value->is_null())) return "";
  transcriptLine fields;
  if (!json::decodeValue(*value, fields)) return "";
  if (!fields.Message.is_null() && !fields.Message.is_object()) return "";

  // Keys in ascending order, as the display events are tables.
  auto event = nlohmann::ordered_json::object();
  if (fields.Type == "assistant" || fields.Type == "user") {
    if (fields.Message.is_null()) return "";
    auto content = messageContent(fields.Message);
    if (!content) return "";
    event["content"] = json::rawValue(*content);
    event["kind"] = fields.Type;
  } else if (fields.Type == "tool") {
    event["content"] = json::rawValue(fields.Content);
    event["is_error"] = fields.IsError;
    event["kind"] = "tool_result";
    event["tool_use_id"] = fields.ToolUseID;
  } else if (fields.Type == "result") {
    event["kind"] = "result";
    event["result"] = fields.Result;
    event["subtype"] = fields.Subtype;
  } else if (fields.Type == "system" && fields.Subtype == "init") {
    event["kind"] = "init";
    event["session_id"] = fields.SessionID;
  } else {
    return "";
  }
  return json::encode(event);
}

}  // namespace korva::agent
