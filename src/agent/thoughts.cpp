#include "agent/thoughts.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "base/json.h"

namespace korva::agent {
namespace {

using SteadyClock = std::chrono::steady_clock;

// How often a waiting follower checks whether its observer is still there.
constexpr std::chrono::milliseconds kGoneCheck{100};
constexpr size_t kReadBuffer = 65536;
// What an observer takes of the events at a time. A late observer of a long transcript has all of it to
// catch up on: copied whole under the lock, every other observer (and the stop) would wait for it.
constexpr size_t kSendPiece = 256 * 1024;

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

// Turns the transcript's lines into display events as its bytes arrive.
class LineFormatter {
 public:
  // The events of every complete line in `bytes`; an incomplete last piece waits for the rest.
  std::string take(std::string_view bytes) {
    piece_.append(bytes);
    std::string events;
    size_t start = 0;
    for (size_t end; (end = piece_.find('\n', start)) != std::string::npos; start = end + 1)
      addLine(std::string_view(piece_).substr(start, end - start), events);
    piece_.erase(0, start);
    return events;
  }

 private:
  static void addLine(std::string_view line, std::string& events) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    std::string clean = stripANSI(line);
    if (clean.empty() || clean.front() != '{') return;
    std::string event = formatThoughtEvent(clean);
    if (!event.empty()) events += fmt::format("data: {}\n\n", event);
  }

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

ThoughtFeed::ThoughtFeed(std::string path, TailTiming timing) : path_(std::move(path)), timing_(timing) {}

ThoughtFeed::~ThoughtFeed() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  changed_.notify_all();
  if (reader_.joinable()) reader_.join();
}

// Reads while anyone follows: each read's events are added in one piece, so each observer sends them
// in one write.
void ThoughtFeed::readLoop() {
  std::unique_lock lock(mu_);
  int fd = -1;
  std::optional<ChangeWatch> watch;
  LineFormatter formatter;
  while (!stop_) {
    if (followers_ == 0) {
      if (fd >= 0) ::close(fd);
      fd = -1;
      watch.reset();
      formatter = LineFormatter{};
      tried_ = opened_ = false;
      events_.clear();
      events_.shrink_to_fit();
      changed_.wait(lock, [&] { return stop_ || followers_ > 0; });
      continue;
    }
    if (fd < 0) {
      lock.unlock();
      fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) watch.emplace(path_);
      lock.lock();
      tried_ = true;
      changed_.notify_all();
      if (fd < 0) {
        changed_.wait_for(lock, timing_.readTick, [&] { return stop_ || followers_ == 0; });
        continue;
      }
      opened_ = true;
    }
    lock.unlock();
    std::vector<char> buffer(kReadBuffer);
    for (;;) {
      ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n <= 0) break;
      std::string events = formatter.take(std::string_view(buffer.data(), static_cast<size_t>(n)));
      std::lock_guard added(mu_);
      if (!events.empty()) {
        events_ += events;
        changed_.notify_all();
      }
      if (stop_ || followers_ == 0) break;
    }
    watch->wait(timing_.readTick);
    lock.lock();
  }
  if (fd >= 0) ::close(fd);
}

void ThoughtFeed::follow(ThoughtSink& sink) {
  std::unique_lock lock(mu_);
  if (++followers_ == 1) changed_.notify_all();
  if (!reader_.joinable()) reader_ = std::thread([this] { readLoop(); });
  // Whether the session has begun is known once the reader has looked.
  changed_.wait(lock, [&] { return tried_ || stop_; });
  size_t sent = 0;
  bool connected = false;
  auto now = SteadyClock::now();
  auto nextWaiting = now;
  auto nextKeepAlive = now + timing_.keepAlive;
  for (;;) {
    std::string out;
    now = SteadyClock::now();
    if (!opened_) {
      if (now >= nextWaiting) {
        out = ": waiting for session\n\n";
        nextWaiting = now + timing_.waitRetry;
      }
    } else {
      if (!connected) {
        out = ": connected\n\n";
        connected = true;
        nextKeepAlive = now + timing_.keepAlive;
      }
      if (now >= nextKeepAlive) {
        out += ": \n\n";
        nextKeepAlive = now + timing_.keepAlive;
      }
      size_t piece = std::min(events_.size() - sent, kSendPiece);
      out.append(events_, sent, piece);
      sent += piece;
    }
    lock.unlock();
    bool left = (!out.empty() && !sink.send(out)) || sink.gone();
    lock.lock();
    if (left) break;
    auto wake = std::min({now + kGoneCheck, opened_ ? nextKeepAlive : nextWaiting});
    changed_.wait_until(lock, wake, [&] { return events_.size() > sent || (opened_ && !connected); });
  }
  if (--followers_ == 0) changed_.notify_all();
}

void tailThoughts(ThoughtSink& sink, const std::string& path, const TailTiming& timing) {
  ThoughtFeed(path, timing).follow(sink);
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
