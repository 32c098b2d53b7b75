#include "base/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <utility>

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
  std::string line(prefix, length);
  line += message;
  if (line.back() != '\n') line += '\n';
  return line;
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
