#include "base/input.h"

#include <cerrno>

#include "base/system_error.h"

namespace korva {

Result<std::string> readAllStdin(std::istream& in) {
  // istream::read turns a failing stream buffer (libstdc++'s filebuf throws on a read error) into badbit;
  // iterating the buffer directly would let the exception escape.
  std::string content;
  char chunk[65536];
  errno = 0;
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    content.append(chunk, static_cast<size_t>(in.gcount()));
    if (!in) break;
  }
  if (in.bad()) return fail(wrap(Error(errnoText(errno != 0 ? errno : EIO)), "reading stdin"));
  // Reaching the end is the expected outcome, not a failure of the stream.
  in.clear();
  return content;
}

}  // namespace korva
