// Reading an HTTP/1.x request the way Go's server does: a strict, bounded parser for the request line
// and header fields, and the framing of the body (Content-Length or chunked) that follows them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "net/http_headers.h"

namespace korva {

// The longest request line accepted (414 beyond it), the largest head as a whole, empty lines before
// the request line included, and the most header fields (431 beyond either).
inline constexpr size_t kMaxRequestLine = 8192;
inline constexpr size_t kMaxRequestHead = (size_t{1} << 20) + 4096;
inline constexpr size_t kMaxHeaderFields = 100;

struct RequestHead {
  std::string method;
  std::string target;   // as sent
  std::string rawPath;  // the target's path, still escaped, without the query
  std::string rawQuery;
  std::string path;  // rawPath decoded
  bool http10 = false;
  HttpHeaders headers;
  bool keepAlive = true;        // the client lets the connection carry another request
  bool chunked = false;         // the body comes in chunks
  size_t contentLength = 0;     // when not chunked
  bool expectContinue = false;  // "Expect: 100-continue"
};

struct HeadParse {
  enum class Outcome { incomplete, complete, rejected };
  Outcome outcome = Outcome::incomplete;
  size_t consumed = 0;  // bytes of the buffer the head took, when complete
  RequestHead head;
  // When rejected: the whole answer to write before closing the connection, worded as Go's server does.
  std::string answer;
};

// Reads a head that arrives in pieces, looking at each byte once however many reads it takes.
class HeadReader {
 public:
  // `buffer` holds everything received since the head began: it only grows between calls.
  // Empty lines before the request line are skipped (and count against the head's size).
  HeadParse read(std::string_view buffer);

 private:
  static constexpr size_t kNotYet = std::string_view::npos;
  size_t scanned_ = 0;        // bytes already looked at
  size_t start_ = kNotYet;    // where the request line begins
  size_t lineEnd_ = kNotYet;  // the request line's newline
};

// Parses the head at the start of `buffer` in one go.
HeadParse parseRequestHead(std::string_view buffer);

// Takes a request body off the connection's input as it arrives. A body longer than `limit` is
// refused (tooLarge); a limit of 0 reads and drops whatever is sent.
class BodyReader {
 public:
  BodyReader() = default;
  BodyReader(const RequestHead& head, size_t limit);

  // Consumes what it can of `input` and returns how many bytes it took.
  size_t feed(std::string_view input);
  bool done() const { return state_ == State::done; }
  // The chunked framing was broken: the body cannot be read to its end.
  bool broken() const { return state_ == State::broken; }
  // The body is longer than the limit (known from its length before any of it arrives).
  bool tooLarge() const { return state_ == State::tooLarge; }
  std::string& body() { return body_; }

 private:
  enum class State { data, chunkSize, chunkData, chunkDataEnd, trailer, done, broken, tooLarge };
  void keep(std::string_view bytes);
  // Takes one line ending in CRLF (or LF) from input into line_; true once it is whole.
  bool takeLine(std::string_view input, size_t& used);

  State state_ = State::done;
  size_t left_ = 0;  // bytes of the current chunk or of the whole body still to come
  size_t limit_ = 0;
  std::string body_;
  std::string line_;
};

}  // namespace korva
