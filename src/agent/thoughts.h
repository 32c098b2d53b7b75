// The thought stream: an agent session's transcript (one stream-json object per line, possibly wrapped
// in terminal colour codes) followed live and sent to an observer as server-sent events, one small
// display event per line that matters.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace korva::agent {

// Where a follower sends its stream, and how it learns that the observer has gone.
class ThoughtSink {
 public:
  virtual ~ThoughtSink() = default;
  // Sends the bytes at once; false when they could not be sent.
  virtual bool send(std::string_view bytes) = 0;
  // True once the observer has gone (or the server is stopping): the follower then ends.
  virtual bool gone() = 0;
};

struct TailTiming {
  std::chrono::milliseconds waitRetry{2000};   // between waiting comments while the transcript is missing
  std::chrono::milliseconds readTick{100};     // fallback read tick; file changes wake the follower earlier
  std::chrono::milliseconds keepAlive{15000};  // between keep-alive comments
};

// Streams the transcript at `path` until the observer goes: waiting comments until the file can be
// opened, then ": connected", every display event already in the file, and each new one as it is
// written, with keep-alive comments between. The file is opened once and never reopened.
void tailThoughts(ThoughtSink& sink, const std::string& path, const TailTiming& timing = {});

// The text without carriage returns and terminal escape sequences (CSI sequences with digit and ";"
// parameters, and two-byte escapes).
std::string stripANSI(std::string_view text);

// The display event of one transcript line as compact JSON, or "" when the line yields none.
std::string formatThoughtEvent(std::string_view line);

}  // namespace korva::agent
