// The process-wide standard logger, like Go's log package: each message becomes one line on standard error,
// prefixed with the local date and time ("2006/01/02 15:04:05 ").
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace korva {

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
