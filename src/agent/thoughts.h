// The thought stream: an agent session's transcript (one stream-json object per line, possibly wrapped
// in terminal colour codes) followed live and sent to an observer as server-sent events, one small
// display event per line that matters.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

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

// One reader of a transcript shared by every observer of it: each line is read and turned into its
// display event once, however many observers watch. The reader runs while someone watches; what it
// has read is kept for the observers that come later, and dropped once the last one leaves.
class ThoughtFeed {
 public:
  ThoughtFeed(std::string path, TailTiming timing);
  ~ThoughtFeed();
  ThoughtFeed(const ThoughtFeed&) = delete;
  ThoughtFeed& operator=(const ThoughtFeed&) = delete;

  // Streams the transcript until the observer goes: waiting comments until the file can be opened,
  // then ": connected", every display event already in the file, and each new one as it is written,
  // with keep-alive comments between. The file is opened once and never reopened.
  void follow(ThoughtSink& sink);

 private:
  void readLoop();

  const std::string path_;
  const TailTiming timing_;
  std::mutex mu_;
  std::condition_variable changed_;
  int followers_ = 0;    // guarded by mu_
  bool tried_ = false;   // guarded by mu_: the reader has tried to open the transcript for the followers
  bool opened_ = false;  // guarded by mu_
  bool stop_ = false;    // guarded by mu_
  std::string events_;   // guarded by mu_: every event read so far, as sent
  std::thread reader_;
};

// Follows the transcript at `path` for one observer, with a reader of its own.
void tailThoughts(ThoughtSink& sink, const std::string& path, const TailTiming& timing = {});

// The text without carriage returns and terminal escape sequences (CSI sequences with digit and ";"
// parameters, and two-byte escapes).
std::string stripANSI(std::string_view text);

// The display event of one transcript line as compact JSON, or "" when the line yields none.
std::string formatThoughtEvent(std::string_view line);

}  // namespace korva::agent
