// The process-wide standard logger, like Go's log package: each message becomes one line on standard error,
// prefixed with the local date and time ("2006/01/02 15:04:05 "). With the JSON format (the daemons'
// --log-format json) each line is instead one JSON object: "time" (UTC, RFC 3339),
// "level", "msg", and the fields of the log scopes open on the calling thread (delivery, repo, issue,
// slot), so that a log pipeline finds every line about one delivery.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/error.h"

namespace korva {

enum class LogFormat { text, json };
// Chosen once at a daemon's start, before its threads log.
void setLogFormat(LogFormat format);
LogFormat logFormat();
// The format named by a --log-format value ("text" or "json").
Result<LogFormat> parseLogFormat(std::string_view name);

// Fields that every line logged on this thread carries in the JSON format while the scope lives; an
// empty value is left out, and an inner scope's value replaces an outer one's. The text format is not
// changed by them.
class LogScope {
 public:
  LogScope(std::initializer_list<std::pair<std::string_view, std::string>> fields);
  ~LogScope();
  LogScope(const LogScope&) = delete;
  LogScope& operator=(const LogScope&) = delete;

 private:
  std::size_t added_ = 0;
};

// The line for a message in the JSON format: time (RFC 3339 in UTC, to the nanosecond), level ("warning" for
// a message whose text, after an optional "name: " prefix, begins with "warning:", else "info"), msg and the
// scopes' fields.
std::string formatJsonLogLine(Clock::TimePoint now, std::string_view message);
// A diagnostic line written without the logger's time prefix (`agent wakeup`'s): singleLine(message) in
// the text format, the JSON line in the JSON format.
std::string diagnosticLine(std::string_view message);

// The complete line for message logged at now: prefix, message, and a newline. Control characters in the
// message (but a final newline) are shown in caret notation (^J, ^[), so that every message is one line.
std::string formatLogLine(Clock::TimePoint now, std::string_view message);
// The message as one line, as formatLogLine writes it without the prefix: for diagnostics written as
// plain lines.
std::string singleLine(std::string_view message);

// Writes one line through the standard logger; lines from concurrent callers never mix.
void logLine(std::string_view message);

template <typename... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  logLine(fmt::format(format, std::forward<Args>(args)...));
}

// Where finished lines go (standard error by default, written with one fwrite each). Tests capture lines by
// installing their own sink; an empty sink restores the default. Returns the sink that was installed.
using LogSink = std::function<void(std::string_view line)>;
LogSink setLogSink(LogSink sink);

}  // namespace korva
