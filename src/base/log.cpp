#include "base/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <utility>

#include "base/strings.h"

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

}  // namespace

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
  const std::string line = formatLogLine(std::chrono::system_clock::now(), message);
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
