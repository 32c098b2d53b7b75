// Standard output and standard error as every command writes them. Text passes a filter that shows control
// characters and direction overrides instead of letting the terminal obey them (visibleBody: lines and tabs
// stay), so a title, a log line or an error page that came from outside cannot clear the screen, move the
// cursor, set the window title or reorder what is shown; machine output (JSON, WAKEUP lines) goes out
// byte for byte through writeExact. The first failed write is kept with its cause and everything after it
// is dropped, so the program's end reports it once, for every command alike.
#pragma once

#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

namespace korva {

class OutputWriter : public std::streambuf {
 public:
  explicit OutputWriter(int fd) : fd_(fd) {}

  // The errno of the first write that failed (EPIPE: the reader went away); 0 while every write succeeded.
  int failure() const { return failure_; }

  // bytes after what was written before, unfiltered.
  void writeExact(std::string_view bytes);
  // Writes out everything, the start of a character whose rest never came included (kept as it is).
  void finish();

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* data, std::streamsize size) override;
  int sync() override;

 private:
  void append(std::string_view text);
  bool flush();

  int fd_;
  std::string pending_;  // filtered bytes not written yet
  std::string partial_;  // the start of a UTF-8 character whose rest has not come yet
  int failure_ = 0;
};

// One record of outside text (a log line, a chat message) where the output has one line per record: shown
// as visibleBody shows it, with line breaks shown too (^J), so that one cannot forge another record.
std::string visibleRecord(std::string_view text);

// Writes bytes to out exactly: past the filter when out writes through an OutputWriter, as they are
// otherwise (a test's string stream).
void writeExact(std::ostream& out, std::string_view bytes);

}  // namespace korva
