#include "base/output.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/strings.h"

namespace korva {
namespace {

// Output waits in memory up to this size; a flush or a full buffer writes it out.
constexpr size_t kBufferBytes = 64 * 1024;

// How many bytes at the end of text begin a UTF-8 character that is not complete yet (0 to 3).
size_t incompleteTail(std::string_view text) {
  for (size_t back = 1; back <= 3 && back <= text.size(); ++back) {
    const auto byte = static_cast<unsigned char>(text[text.size() - back]);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const size_t width = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    return width > back ? back : 0;
  }
  return 0;
}

// Printable ASCII, newline and tab: what the filter always lets through unchanged.
bool plain(char c) { return (c >= 0x20 && c < 0x7F) || c == '\n' || c == '\t'; }

}  // namespace

void OutputWriter::append(std::string_view text) {
  if (failure_ != 0) return;
  std::string joined;
  if (!partial_.empty()) {
    joined = partial_ + std::string(text);
    partial_.clear();
    text = joined;
  }
  // A character split between two writes is filtered once it is whole: its pieces alone would pass as
  // invalid bytes, and a terminal would join them into the character again.
  const size_t tail = incompleteTail(text);
  partial_ = text.substr(text.size() - tail);
  const std::string_view whole = text.substr(0, text.size() - tail);
  if (std::ranges::all_of(whole, plain)) {
    pending_ += whole;
  } else {
    pending_ += visibleBody(whole);
  }
  if (pending_.size() >= kBufferBytes) flush();
}

void OutputWriter::writeExact(std::string_view bytes) {
  if (failure_ != 0) return;
  pending_ += partial_;
  partial_.clear();
  pending_ += bytes;
  if (pending_.size() >= kBufferBytes) flush();
}

void OutputWriter::finish() {
  writeExact({});
  flush();
}

bool OutputWriter::flush() {
  std::string_view rest = pending_;
  while (failure_ == 0 && !rest.empty()) {
    const ssize_t written = ::write(fd_, rest.data(), rest.size());
    if (written >= 0) {
      rest.remove_prefix(static_cast<size_t>(written));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd ready{.fd = fd_, .events = POLLOUT, .revents = 0};  // a descriptor set non-blocking by others
      ::poll(&ready, 1, -1);
    } else if (errno != EINTR) {
      failure_ = errno;
    }
  }
  pending_.clear();
  return failure_ == 0;
}

OutputWriter::int_type OutputWriter::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return sync() == 0 ? 0 : traits_type::eof();
  const char byte = traits_type::to_char_type(c);
  append(std::string_view(&byte, 1));
  return failure_ == 0 ? c : traits_type::eof();
}

std::streamsize OutputWriter::xsputn(const char* data, std::streamsize size) {
  append(std::string_view(data, static_cast<size_t>(size)));
  return failure_ == 0 ? size : 0;
}

int OutputWriter::sync() { return flush() ? 0 : -1; }

std::string visibleRecord(std::string_view text) {
  std::string shown;
  for (char c : visibleBody(text)) {
    if (c == '\n') {
      shown += "^J";
    } else {
      shown += c;
    }
  }
  return shown;
}

void writeExact(std::ostream& out, std::string_view bytes) {
  if (auto* writer = dynamic_cast<OutputWriter*>(out.rdbuf())) {
    writer->writeExact(bytes);
    if (writer->failure() != 0) out.setstate(std::ios::badbit);
  } else {
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
}

}  // namespace korva
