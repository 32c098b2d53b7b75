/*
 * Turns the bytes of an HTTP/1.x connection into a request head and then a body, keeping its place
 * between calls so that input may stop at any byte. HeadReader::read first finds the end of the
 * head, then splits and checks it, filling a RequestHead with the help of splitTarget and
 * frameBody; a failed check returns a HeadParse that already carries the answer. BodyReader is
 * built from the finished head and runs a state machine in feed, which gathers lines through
 * takeLine and body bytes through keep. Bytes past either part stay with the caller, who drops
 * what was consumed before going on.
 */
#include "net/request_head.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>
#include <vector>

#include "net/status_text.h"

namespace korva {
namespace {

using Outcome = HeadParse::Outcome;

bool isTokenChar(unsigned char c) {
  static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
  return std::isalnum(c) || extra.find(static_cast<char>(c)) != std::string_view::npos;
}

// The empty string is refused, so a field line such as ":x" fails as having no name.
bool isToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return isTokenChar(c); });
}

// A field value may hold anything but control bytes other than tab.
bool isFieldValue(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    // Where char is signed, a byte from 0x80 up would be negative and pass for a control byte; the
    // cast lets such bytes through.
    auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

// The bytes Go's server accepts in a Host value: a host name or address, a port, IPv6 brackets.
bool isHostValue(std::string_view text) {
  static constexpr std::string_view extra = "!$%&'()*+,-.:;=[]_~";
  // An empty value passes. A slash, "@" or space does not, so "user@host" is refused.
  return std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || extra.find(c) != std::string_view::npos;
  });
}

std::string_view trimSpace(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal would otherwise read past the end of a shorter
  // b.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The comma-separated tokens of every field of that name include `token`.
bool hasToken(const HttpHeaders& headers, std::string_view name, std::string_view token) {
  for (const std::string& value : headers.values(name)) {
    std::string_view rest = value;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      if (equalsIgnoringCase(trimSpace(rest.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

// Decodes %XX escapes and leaves "+" as it is; nullopt when an escape is cut short or is not two
// hex digits.
std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    unsigned value = 0;
    if (i + 2 >= text.size()) return std::nullopt;
    auto [end, ec] = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
    // from_chars may stop after one digit: for "%4g" it reads 4 and end falls one short, so the
    // escape is refused.
    if (ec != std::errc() || end != text.data() + i + 3) return std::nullopt;
    out += static_cast<char>(value);
    i += 2;
  }
  return out;
}

// Go's answer to a request it cannot read: the status text is the body, and the connection closes.
HeadParse reject(int status, std::string_view detail = {}) {
  HeadParse parse;
  parse.outcome = Outcome::rejected;
  std::string body = fmt::format("{} {}", status, statusText(status));
  if (!detail.empty()) body += fmt::format(": {}", detail);
  // No Content-Length is sent: the body ends where the connection closes.
  parse.answer = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
      "Connection: close\r\n\r\n{}",
      status, statusText(status), body);
  return parse;
}

HeadParse rejectUnsupportedEncoding() {
  HeadParse parse = reject(501);
  // Keeps the head that reject built, up to and including its empty line (the 4 bytes of
  // "\r\n\r\n"), and puts another body after it.
  parse.answer = parse.answer.substr(0, parse.answer.find("\r\n\r\n") + 4) + "Unsupported transfer encoding";
  return parse;
}

// Splits the target into path and query; false when it is not a form a server accepts.
bool splitTarget(const std::string& method, RequestHead& head) {
  std::string_view target = head.target;
  if (std::any_of(target.begin(), target.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7f;
      }))
    return false;
  std::string_view pathAndQuery;
  if (target.starts_with('/')) {
    pathAndQuery = target;
  } else if (target == "*" && method == "OPTIONS") {
    pathAndQuery = "*";
  } else if (auto scheme = target.find("://");
             scheme != std::string_view::npos && (equalsIgnoringCase(target.substr(0, scheme), "http") ||
                                                  equalsIgnoringCase(target.substr(0, scheme), "https"))) {
    std::string_view rest = target.substr(scheme + 3);
    size_t start = rest.find_first_of("/?");
    pathAndQuery = start == std::string_view::npos ? std::string_view{} : rest.substr(start);
  } else if (method == "CONNECT") {
    pathAndQuery = {};
  } else {
    return false;
  }
  // The first "?" divides the target, and decoding comes after that, so an escaped one stays in
  // the path: "/a%3Fb?c=1" gives rawPath "/a%3Fb", path "/a?b" and rawQuery "c=1". The query is
  // left escaped.
  size_t question = pathAndQuery.find('?');
  head.rawPath = std::string(pathAndQuery.substr(0, question));
  if (question != std::string_view::npos) head.rawQuery = std::string(pathAndQuery.substr(question + 1));
  auto decoded = percentDecode(head.rawPath);
  if (!decoded) return false;
  head.path = std::move(*decoded);
  return true;
}

// Works out how the body is framed; an answer to send when it cannot be.
std::optional<HeadParse> frameBody(RequestHead& head) {
  std::vector<std::string> encodings = head.headers.values("Transfer-Encoding");
  if (!encodings.empty()) {
    // The whole value must be "chunked": a list such as "gzip, chunked" or a second field gets the
    // 501 answer.
    if (encodings.size() != 1 || !equalsIgnoringCase(trimSpace(encodings[0]), "chunked"))
      return rejectUnsupportedEncoding();
    head.chunked = true;
    // An HTTP/1.0 peer may not understand the framing as sent: nothing after this request is trusted.
    if (head.http10) head.keepAlive = false;
    // A length beside chunked framing is ignored; the connection is not trusted with another request.
    if (head.headers.has("Content-Length")) head.keepAlive = false;
    head.headers.remove("Content-Length");
    return std::nullopt;
  }
  // Repeated lengths are accepted when they agree as numbers: "5" and "05" pass, "5" and "6" do
  // not. Signs, lists such as "5, 5" and values too large for size_t fail the parse below.
  std::optional<size_t> length;
  for (const std::string& value : head.headers.values("Content-Length")) {
    std::string_view text = trimSpace(value);
    size_t parsed = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
        (length && *length != parsed))
      return reject(400);
    length = parsed;
  }
  head.contentLength = length.value_or(0);
  return std::nullopt;
}

}  // namespace

HeadParse HeadReader::read(std::string_view buffer) {
  // These three fields carry the search over from one call to the next. Once start_ and lineEnd_
  // are set they are not searched for again, and as offsets they stay right when the caller's
  // buffer is reallocated.
  if (start_ == kNotYet) {
    while (scanned_ < buffer.size() && (buffer[scanned_] == '\r' || buffer[scanned_] == '\n')) ++scanned_;
    if (scanned_ < buffer.size()) start_ = scanned_;
  }
  if (start_ != kNotYet && lineEnd_ == kNotYet) {
    lineEnd_ = buffer.find('\n', scanned_);
    scanned_ = lineEnd_ == kNotYet ? buffer.size() : lineEnd_;
    // Checked whether or not the newline has come, so an endless request line is refused as soon
    // as it passes the limit.
    if (scanned_ - start_ > kMaxRequestLine) {
      HeadParse parse;
      parse.outcome = Outcome::rejected;
      std::string body = "414 URI Too Long\n";
      parse.answer = fmt::format(
          "HTTP/1.1 414 Request URI Too Long\r\nContent-Type: text/plain; charset=utf-8\r\n"
          "X-Content-Type-Options: nosniff\r\nConnection: close\r\nContent-Length: {}\r\n\r\n{}",
          body.size(), body);
      return parse;
    }
  }
  size_t end = std::string_view::npos;
  if (lineEnd_ != kNotYet) {
    // The head ends at an empty line: the request line's own newline may begin it.
    size_t from = std::max(scanned_, lineEnd_);
    size_t headEnd = buffer.find("\n\r\n", from);
    size_t bareEnd = buffer.find("\n\n", from);
    // npos is the largest size_t, so min picks the end that was found, or the earlier of two. The
    // 3 and 2 added step past the terminator itself.
    end = std::min(headEnd == std::string_view::npos ? headEnd : headEnd + 3,
                   bareEnd == std::string_view::npos ? bareEnd : bareEnd + 2);
    // An end that straddles the next read begins in the last two bytes.
    if (end == std::string_view::npos) scanned_ = std::max(lineEnd_, buffer.size() - 2);
  }
  if (end == std::string_view::npos) {
    if (buffer.size() > kMaxRequestHead) return reject(431);
    return {};
  }
  // A head that arrives whole in one read can still be over the limit, which the check above for
  // unfinished heads does not see.
  if (end > kMaxRequestHead) return reject(431);

  HeadParse parse;
  RequestHead& head = parse.head;
  std::string_view text = buffer.substr(start_, end - start_);
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    // The request line, the fields and the empty line that ends the head.
    if (lines.size() > kMaxHeaderFields + 1) return reject(431);
    // The text ends in a newline, so find succeeds on each pass. With 100 fields there are 102
    // lines and the loop ends; a 101st field leaves text over at 102 lines and is refused above.
    size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text.remove_prefix(newline + 1);
  }
  // Drops the empty line that ended the head, leaving the request line and the fields.
  lines.pop_back();

  std::string_view requestLine = lines.front();
  size_t firstSpace = requestLine.find(' ');
  size_t secondSpace =
      firstSpace == std::string_view::npos ? firstSpace : requestLine.find(' ', firstSpace + 1);
  // Anything after the second space counts as the version, so "GET /a b HTTP/1.1" yields "b
  // HTTP/1.1" and fails the length check below.
  if (secondSpace == std::string_view::npos) return reject(400);
  head.method = std::string(requestLine.substr(0, firstSpace));
  head.target = std::string(requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1));
  std::string_view version = requestLine.substr(secondSpace + 1);
  if (!isToken(head.method)) return reject(400);
  if (version.size() != 8 || !version.starts_with("HTTP/") ||
      !std::isdigit(static_cast<unsigned char>(version[5])) || version[6] != '.' ||
      !std::isdigit(static_cast<unsigned char>(version[7])))
    return reject(400);
  if (version[5] != '1') return reject(505, "unsupported protocol version");
  // Minor versions other than 0 are treated like 1.1.
  head.http10 = version[7] == '0';
  if (!splitTarget(head.method, head)) return reject(400);

  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return reject(400);
    std::string_view name = line.substr(0, colon);
    // Space is not a token character, so this also refuses "Name : value" and continuation lines
    // that begin with a blank.
    if (!isToken(name)) return reject(400, "invalid header name");
    std::string_view value = trimSpace(line.substr(colon + 1));
    if (!isFieldValue(value)) return reject(400, "invalid header value");
    head.headers.add(std::string(name), std::string(value));
  }

  std::vector<std::string> hosts = head.headers.values("Host");
  if (hosts.size() > 1) return reject(400, "too many Host headers");
  if (hosts.size() == 1 && !isHostValue(hosts[0])) return reject(400, "malformed Host header");
  if (hosts.empty() && !head.http10 && head.method != "CONNECT")
    return reject(400, "missing required Host header");

  // Must come before frameBody, which may turn keepAlive off but does not turn it on; the other
  // way round, its decision would be overwritten.
  head.keepAlive = head.http10 ? hasToken(head.headers, "Connection", "keep-alive")
                               : !hasToken(head.headers, "Connection", "close");
  if (auto answer = frameBody(head)) return *answer;
  if (auto expect = head.headers.find("Expect")) {
    if (!equalsIgnoringCase(trimSpace(*expect), "100-continue")) return reject(417);
    head.expectContinue = !head.http10;
  }
  parse.outcome = Outcome::complete;
  // Counts from the start of the buffer, so skipped empty lines are included.
  parse.consumed = end;
  return parse;
}

HeadParse parseRequestHead(std::string_view buffer) { return HeadReader().read(buffer); }

BodyReader::BodyReader(const RequestHead& head, size_t limit)
    : state_(head.chunked                              ? State::chunkSize
             : limit > 0 && head.contentLength > limit ? State::tooLarge
             : head.contentLength > 0                  ? State::data
                                                       : State::done),
      left_(head.contentLength),
      limit_(limit) {}

void BodyReader::keep(std::string_view bytes) {
  if (limit_ == 0) return;
  // body_ never grows past limit_, so the subtraction cannot wrap. With a limit of 10 and 8 bytes
  // held, a piece of 3 is refused whole and one of 2 still fits.
  if (bytes.size() > limit_ - body_.size()) {
    state_ = State::tooLarge;
    return;
  }
  body_.append(bytes);
}

bool BodyReader::takeLine(std::string_view input, size_t& used) {
  // Chunk-size lines and trailers are short; a line without end is broken framing.
  constexpr size_t kMaxLine = 4096;
  size_t newline = input.find('\n', used);
  size_t stop = newline == std::string_view::npos ? input.size() : newline + 1;
  // An unfinished line stays in line_ for the next call, so whoever gets true must clear line_
  // after using it.
  line_.append(input.substr(used, stop - used));
  used = stop;
  // The length includes the line ending and what earlier calls gathered. False therefore means
  // either that more input is needed or that state_ is now broken; feed's loop ends in both cases.
  if (line_.size() > kMaxLine) {
    state_ = State::broken;
    return false;
  }
  if (newline == std::string_view::npos) return false;
  line_.pop_back();
  if (line_.ends_with('\r')) line_.pop_back();
  return true;
}

// Stops right after the body, leaving a following request untaken. "5\r\nhello\r\n0\r\n\r\n" runs
// through chunkSize, chunkData, chunkDataEnd, chunkSize and trailer to done, and returns 15.
size_t BodyReader::feed(std::string_view input) {
  size_t used = 0;
  while (used < input.size() && state_ != State::done && state_ != State::broken &&
         state_ != State::tooLarge) {
    switch (state_) {
      case State::data:
      case State::chunkData: {
        size_t take = std::min(left_, input.size() - used);
        used += take;
        left_ -= take;
        // The state moves on before keep runs, so that a tooLarge set by keep is not overwritten.
        if (left_ == 0) state_ = state_ == State::data ? State::done : State::chunkDataEnd;
        keep(input.substr(used - take, take));
        break;
      }
      case State::chunkSize: {
        if (!takeLine(input, used)) break;
        // Hex digits, then only an extension: no space before the size, no control bytes (a bare CR)
        // anywhere, which proxies read differently.
        std::string_view sizeText = std::string_view(line_).substr(0, line_.find(';'));
        while (!sizeText.empty() && (sizeText.back() == ' ' || sizeText.back() == '\t'))
          sizeText.remove_suffix(1);
        size_t size = 0;
        auto [end, ec] = std::from_chars(sizeText.data(), sizeText.data() + sizeText.size(), size, 16);
        bool valid = !sizeText.empty() && ec == std::errc() && end == sizeText.data() + sizeText.size() &&
                     isFieldValue(line_);
        // sizeText points into line_, so the line may be cleared only after the checks.
        line_.clear();
        if (!valid) {
          state_ = State::broken;
          break;
        }
        left_ = size;
        state_ = size == 0 ? State::trailer : State::chunkData;
        break;
      }
      case State::chunkDataEnd: {
        if (!takeLine(input, used)) break;
        // The data must be followed at once by a line ending: a chunk declared as 5 but sent as
        // "hello!" leaves "!" here and breaks the framing.
        state_ = line_.empty() ? State::chunkSize : State::broken;
        line_.clear();
        break;
      }
      case State::trailer: {
        if (!takeLine(input, used)) break;
        // Only fields may follow the last chunk: anything else is a request read as trailers.
        if (line_.empty()) {
          state_ = State::done;
        } else if (size_t colon = line_.find(':'); colon == std::string::npos ||
                                                   !isToken(std::string_view(line_).substr(0, colon)) ||
                                                   !isFieldValue(std::string_view(line_).substr(colon + 1))) {
          state_ = State::broken;
        }
        // Trailer fields are checked and then dropped; they do not reach the request's headers.
        line_.clear();
        break;
      }
      case State::done:
      case State::broken:
      case State::tooLarge:
        break;
    }
  }
  return used;
}

}  // namespace korva
