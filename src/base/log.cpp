/*
 * Turns a message into one finished line and hands it to the installed sink or, without one, to
 * standard error. logLine reads the clock once, picks the JSON or text formatter by the
 * process-wide format, and takes the mutex just for the delivery. Scope fields live in a
 * per-thread stack, which LogScope pushes to and pops from and the JSON formatter reads without a
 * lock.
 */
#include "base/log.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "base/time.h"

namespace korva {

namespace {

std::mutex& logMutex() {
  static std::mutex mu;
  return mu;
}

// Guarded by logMutex().
LogSink& installedSink() {
  static LogSink sink;
  return sink;
}

std::atomic<LogFormat> currentFormat = LogFormat::text;

// The fields of the scopes open on this thread, outermost first.
thread_local std::vector<std::pair<std::string, std::string>> scopeFields;

// Drops at most one "name: " prefix, and only if the name has no space: "poll: warning: slow" is a
// warning, while "a: b: warning: slow" is info.
std::string_view levelOf(std::string_view message) {
  if (const auto colon = message.find(": "); colon != std::string_view::npos &&
                                             message.substr(0, colon).find(' ') == std::string_view::npos &&
                                             !message.starts_with("warning:"))
    message.remove_prefix(colon + 2);
  return message.starts_with("warning:") ? "warning" : "info";
}

}  // namespace

void setLogFormat(LogFormat format) { currentFormat = format; }
LogFormat logFormat() { return currentFormat; }

Result<LogFormat> parseLogFormat(std::string_view name) {
  if (name == "text") return LogFormat::text;
  if (name == "json") return LogFormat::json;
  return failf("unknown log format {}: expected text or json", goQuote(name));
}

LogScope::LogScope(std::initializer_list<std::pair<std::string_view, std::string>> fields) {
  for (const auto& [key, value] : fields) {
    if (value.empty()) continue;
    scopeFields.emplace_back(key, value);
    // Counts the pushed fields, not the given ones, since empty values are skipped and the
    // destructor must remove exactly this many.
    ++added_;
  }
}

// Cuts this scope's fields off the end, so scopes must close in reverse order of opening, on the
// thread that opened them.
LogScope::~LogScope() { scopeFields.resize(scopeFields.size() - added_); }

std::string formatJsonLogLine(Clock::TimePoint now, std::string_view message) {
  if (message.ends_with('\n')) message.remove_suffix(1);
  auto line = nlohmann::ordered_json::object();
  line["time"] = formatRFC3339Nano(inUtc(now));
  line["level"] = std::string(levelOf(message));
  line["msg"] = std::string(message);
  // Runs outermost first, so a repeated key ends with the innermost value.
  for (const auto& [key, value] : scopeFields) line[key] = value;
  return json::encodeLine(line);
}

std::string diagnosticLine(std::string_view message) {
  if (logFormat() == LogFormat::json) return formatJsonLogLine(std::chrono::system_clock::now(), message);
  return singleLine(message);
}

std::string formatLogLine(Clock::TimePoint now, std::string_view message) {
  const std::time_t seconds = std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
  std::tm fields{};
  localtime_r(&seconds, &fields);
  char prefix[32];
  const size_t length = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &fields);
  return std::string(prefix, length) + singleLine(message);
}

std::string singleLine(std::string_view message) {
  // Each call is one line whatever the values in it hold: a line break or an escape sequence in an event
  // field (a repository, a room, a user name) must not forge a line of its own or rewrite the terminal.
  if (message.ends_with('\n')) message.remove_suffix(1);
  return visibleLine(message) + '\n';
}

void logLine(std::string_view message) {
  const auto now = std::chrono::system_clock::now();
  const std::string line =
      logFormat() == LogFormat::json ? formatJsonLogLine(now, message) : formatLogLine(now, message);
  // The sink runs with this non-recursive mutex held, so it must not call logLine or setLogSink
  // itself.
  std::lock_guard lock(logMutex());
  if (const LogSink& sink = installedSink()) {
    sink(line);
  } else {
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
}

LogSink setLogSink(LogSink sink) {
  std::lock_guard lock(logMutex());
  return std::exchange(installedSink(), std::move(sink));
}

}  // namespace korva
