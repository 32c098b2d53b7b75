/*
 * Reads, writes and replaces files through raw system calls, turning errno into error values that
 * name the operation and the path. A small descriptor owner closes files on early returns, and has
 * to be released before a descriptor goes to a caller. Journals build on two other paths here: the
 * ownership-checked open for appending, and the atomic replace for rewriting. Markers on the
 * errors tell callers how far an operation got, and the journal code itself depends on one of
 * them.
 */
#include "base/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <utility>

#include "base/system_error.h"

namespace korva::fs {

namespace {

// Closes the descriptor when it goes out of scope unless it was closed explicitly.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Hands the descriptor over; it is no longer closed here.
  int release() { return std::exchange(fd_, -1); }
  // Closes now; returns 0 or the errno of close.
  int close() {
    // The member becomes -1 before the call, so the destructor does not close the same number
    // again even when close reports an error.
    const int result = ::close(std::exchange(fd_, -1));
    return result == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// Linux's own limit on the links followed in one path.
constexpr int kMaxLinkHops = 40;

std::string directoryOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Error openError(const std::string& path, int error) {
  Error e = pathError("open", path, error);
  if (error == ENOENT) e.mark<NotFound>();
  return e;
}

Result<std::string> readAll(FileDescriptor& fd, const std::string& path) {
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(pathError("read", path, errno));
    }
    if (n == 0) return content;
    content.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace

Result<int> openJournal(const std::string& path, std::string_view what) {
  auto fd = openOwnFile(path, O_WRONLY | O_APPEND | O_CREAT, 0600, kWritableByOthers);
  if (!fd) return fail(wrapf(fd.error(), "opening {} {}", what, path));
  return fd;
}

Status replaceJournal(const std::string& path, std::string_view text, std::string_view what, int& fd) {
  Status replaced = atomicReplace(path, text, 0600);
  // After NotSynced the rename has already happened and the old descriptor refers to a file no
  // longer at this path, so the code goes on to reopen. Other failures leave the journal file and
  // fd as they were.
  if (!replaced && !replaced.error().is<NotSynced>()) return replaced;
  auto reopened = openJournal(path, what);
  if (!reopened) return fail(reopened.error());
  // The old descriptor is closed only once the new one is open, so a failed reopen does not leave
  // fd holding a closed number.
  if (fd >= 0) ::close(fd);
  fd = *reopened;
  return replaced;
}

int writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return 0;
}

Result<std::string> readFile(const std::string& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(openError(path, errno));
  return readAll(fd, path);
}

Result<int> openOwnFile(const std::string& path, int flags, mode_t mode, mode_t forbidden) {
  // Not blocking: a planted FIFO must be refused, not waited on.
  FileDescriptor fd(::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
  if (fd.get() < 0) {
    if (errno == ELOOP) return failf("{} is a symbolic link: refusing to follow it", path);
    return fail(openError(path, errno));
  }
  struct stat info;
  // The checks use the opened descriptor rather than the path, so they describe the very file that
  // will be read or written, even if the path is swapped meanwhile.
  if (::fstat(fd.get(), &info) != 0) return fail(pathError("stat", path, errno));
  if (!S_ISREG(info.st_mode)) return failf("{} is not a regular file: refusing it", path);
  if (info.st_uid != ::geteuid())
    return failf("{} belongs to uid {}, not to this user (uid {}): refusing it", path, info.st_uid,
                 ::geteuid());
  // With forbidden 022, a file of mode 0640 passes and one of mode 0660 is refused, because 0660 &
  // 022 leaves 020.
  if (info.st_mode & forbidden)
    return failf("{} has mode {:04o}: refusing a file that group or others may {}", path,
                 info.st_mode & 07777, forbidden & 044 ? "read or write" : "write");
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  // From here the caller owns the descriptor and must close it.
  return fd.release();
}

Result<std::string> readOwnFile(const std::string& path, mode_t forbidden) {
  auto opened = openOwnFile(path, O_RDONLY, 0, forbidden);
  if (!opened) return fail(opened.error());
  FileDescriptor fd(*opened);
  return readAll(fd, path);
}

Status writeFile(const std::string& path, std::string_view bytes, mode_t mode) {
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (fd.get() < 0) return fail(pathError("open", path, errno));
  if (const int error = writeAll(fd.get(), bytes)) return fail(pathError("write", path, error));
  // Closed explicitly because some file systems report a failed write only at close, and the
  // destructor would drop that error.
  if (const int error = fd.close()) return fail(pathError("close", path, error));
  return {};
}

Status mkdirAll(const std::string& path, mode_t mode) {
  struct stat info;
  if (::stat(path.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return {};
    return fail(pathError("mkdir", path, ENOTDIR));
  }
  // Finds where the last path component starts, ignoring trailing slashes: for "/a/b/" end is 4
  // and start is 3, so the parent is "/a". For "/a" or "a" start is at most 1 and the recursion
  // stops.
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  size_t start = end;
  while (start > 0 && path[start - 1] != '/') --start;
  if (start > 1) {
    if (auto parent = mkdirAll(path.substr(0, start - 1), mode); !parent) return parent;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Kept before the lstat below, which may overwrite errno; the error returned must be that of
    // mkdir.
    const int error = errno;
    // Someone else may have created it meanwhile.
    if (::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return {};
    return fail(pathError("mkdir", path, error));
  }
  return {};
}

namespace {

Status writeReplacement(const std::string& path, const std::string& temporary, int fd, std::string_view bytes,
                        mode_t mode) {
  // mkostemp creates the file with mode 0600, and fchmod is not subject to the umask, so the file
  // has its final mode before it gets its final name.
  if (::fchmod(fd, mode) != 0) return fail(pathError("chmod", temporary, errno));
  if (const int error = writeAll(fd, bytes)) return fail(pathError("write", temporary, error));
  // Synced before the rename; otherwise a crash could leave the new name pointing at content that
  // never reached the disk.
  if (::fsync(fd) != 0) return fail(pathError("sync", temporary, errno));
  if (::rename(temporary.c_str(), path.c_str()) != 0)
    return fail(
        std::move(errorf("rename {} {}: {}", temporary, path, errnoText(errno)).mark<RenameFailed>()));
  return {};
}

}  // namespace

Result<std::string> resolveLinks(const std::string& path) {
  std::string current = path;
  for (int hops = 0;; ++hops) {
    struct stat info;
    // An lstat failure ends the walk without an error, so a file that does not exist yet can still
    // be created at the resolved place.
    if (::lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return current;
    // Forty links are followed; a forty-first gives ELOOP, which also ends a cycle.
    if (hops == kMaxLinkHops) return fail(pathError("readlink", path, ELOOP));
    // Some links, such as those in /proc, report size 0, so the buffer then falls back to
    // PATH_MAX.
    std::string target(static_cast<size_t>(info.st_size > 0 ? info.st_size : PATH_MAX), '\0');
    const ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
    if (n < 0) return fail(pathError("readlink", current, errno));
    target.resize(static_cast<size_t>(n));
    // A link /etc/a with target "new/x" continues at /etc/new/x.
    current = target.starts_with('/') ? target : directoryOf(current) + "/" + target;
  }
}

Result<bool> isMountPoint(const std::string& path) {
  struct statx info {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_INO, &info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return fail(pathError("stat", path, errno));
  }
  // The mask says whether the kernel reports this attribute at all; without that test, a clear bit
  // could be mistaken for "not a mount point".
  if (info.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT)
    return (info.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  // Kernels before 5.8 do not say: a mount root lies on another device than its parent, or is "/".
  struct stat self, parent;
  if (::stat(path.c_str(), &self) != 0) return fail(pathError("stat", path, errno));
  if (::stat((path + "/..").c_str(), &parent) != 0) return fail(pathError("stat", path + "/..", errno));
  // The inode comparison covers "/", whose ".." is itself.
  return self.st_dev != parent.st_dev || self.st_ino == parent.st_ino;
}

Status atomicReplace(const std::string& linkPath, std::string_view bytes, mode_t mode,
                     ExistingMode existing) {
  const auto failure = [&](Error e) { return fail(wrapf(std::move(e), "replacing {}", linkPath)); };
  auto resolved = resolveLinks(linkPath);
  if (!resolved) return failure(std::move(resolved.error()));
  const std::string& path = *resolved;
  struct stat info;
  if (existing == ExistingMode::keep && ::stat(path.c_str(), &info) == 0) mode = info.st_mode & 07777;

  // Placed beside the resolved target because rename cannot cross file systems.
  std::string temporary = path + ".tmp-XXXXXX";
  FileDescriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (fd.get() < 0) return failure(pathError("open", temporary, errno));
  Status written = writeReplacement(path, temporary, fd.get(), bytes, mode);
  if (!written) {
    ::unlink(temporary.c_str());
    return failure(std::move(written.error()));
  }
  // The result can be ignored: fsync has already reported on the data.
  fd.close();

  const std::string directory = directoryOf(path);
  // Nothing is unlinked from here on, because the temporary name disappeared with the rename.
  const auto notSynced = [&](const char* op) {
    return failure(std::move(pathError(op, directory, errno).mark<NotSynced>()));
  };
  FileDescriptor dirFd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.get() < 0) return notSynced("open");
  // Some file systems cannot sync a directory (EINVAL); the rename is then as durable as they make it.
  if (::fsync(dirFd.get()) != 0 && errno != EINVAL) return notSynced("sync");
  return {};
}

}  // namespace korva::fs
