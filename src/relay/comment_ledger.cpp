#include "relay/comment_ledger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string_view>

#include "base/fs.h"
#include "base/system_error.h"

namespace korva::relay {

CommentLedger::~CommentLedger() {
  if (fd_ >= 0) ::close(fd_);
}

Status CommentLedger::openForAppend() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) return fail(pathError("open", path_, errno));
  return {};
}

Status CommentLedger::open() {
  auto bytes = fs::readFile(path_);
  if (!bytes && !bytes.error().is<fs::NotFound>()) return fail(bytes.error());
  std::string_view text = bytes ? std::string_view(*bytes) : std::string_view();
  while (!text.empty()) {
    const auto end = text.find('\n');
    // A line cut short by a crash has no newline yet and is not an id that was recorded.
    if (end == std::string_view::npos) break;
    std::int64_t id = 0;
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    ++lines_;
    if (std::from_chars(line.data(), line.data() + line.size(), id).ptr != line.data() + line.size())
      continue;
    if (ids_.insert(id).second) order_.push_back(id);
  }
  while (order_.size() > keep_) {
    ids_.erase(order_.front());
    order_.pop_front();
  }
  return compact();
}

Status CommentLedger::record(std::int64_t commentId) {
  if (!ids_.insert(commentId).second) return {};
  order_.push_back(commentId);
  if (order_.size() > keep_) {
    ids_.erase(order_.front());
    order_.pop_front();
  }
  if (lines_ >= 2 * keep_) return compact();
  const std::string line = std::to_string(commentId) + "\n";
  if (::write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size()) || ::fdatasync(fd_) != 0)
    return fail(pathError("write", path_, errno));
  ++lines_;
  return {};
}

Status CommentLedger::compact() {
  std::string text;
  for (std::int64_t id : order_) text += std::to_string(id) + "\n";
  if (auto status = fs::atomicReplace(path_, text, 0600); !status) return status;
  lines_ = order_.size();
  return openForAppend();
}

}  // namespace korva::relay
