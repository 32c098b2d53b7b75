// quillfs stand-in: a FUSE file system that shows a PostgreSQL database as directories and files.
//
//   /<table>/                       a table of the current schema
//   /<table>/<key>/                 a row, named by its primary key; mkdir inserts it with the defaults
//   /<table>/<key>/<column>.txt     a column as text; writing the file sets the column
//   /.create/<table>/sql            DDL for a new table; writing /.create/<table>/.commit runs it
//
// Usage: quillfs_standin [--database <libpq connection string>] [FUSE options] <mountpoint>
// Without --database, libpq's PG* environment variables say where the database is. Whoever can write the
// mount can run SQL through .create: mount it where only the intended users reach it.
#define FUSE_USE_VERSION 31

#include <fcntl.h>
#include <fuse.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pg_store.h"
#include "quillfs_path.h"

namespace quillfs {

namespace {

using Kind = Node::Kind;

// A file opened through the mount: its content is read in at open and written back at flush.
struct OpenFile {
  Node node;
  std::string data;
  bool writable = false;
  bool dirty = false;
  bool committed = false;
};

class QuillFs {
 public:
  explicit QuillFs(std::unique_ptr<PgStore> store) : store_(std::move(store)) {}

  PgStore& store() { return *store_; }

  bool pendingExists(const std::string& table) {
    std::lock_guard lock(mu_);
    return pending_.contains(table);
  }
  bool addPending(const std::string& table) {
    std::lock_guard lock(mu_);
    return pending_.emplace(table, "").second;
  }
  std::vector<std::string> pendingTables() {
    std::lock_guard lock(mu_);
    std::vector<std::string> tables;
    for (const auto& [table, sql] : pending_) tables.push_back(table);
    return tables;
  }
  std::string pendingSql(const std::string& table) {
    std::lock_guard lock(mu_);
    auto it = pending_.find(table);
    return it == pending_.end() ? "" : it->second;
  }
  bool setPendingSql(const std::string& table, std::string sql) {
    std::lock_guard lock(mu_);
    auto it = pending_.find(table);
    if (it == pending_.end()) return false;
    it->second = std::move(sql);
    return true;
  }
  void dropPending(const std::string& table) {
    std::lock_guard lock(mu_);
    pending_.erase(table);
  }

 private:
  std::unique_ptr<PgStore> store_;
  std::mutex mu_;
  std::map<std::string, std::string> pending_;  // guarded by mu_: table → DDL not yet committed
};

QuillFs& fs() { return *static_cast<QuillFs*>(fuse_get_context()->private_data); }

// Logs a failed database call and gives the errno the caller answers with.
int failed(const char* operation, const char* path, const korva::Error& error) {
  std::string message = error.message();
  while (!message.empty() && message.back() == '\n') message.pop_back();
  std::cerr << "quillfs_standin: " << operation << " " << path << ": " << message << std::endl;
  return -EIO;
}

bool rowExists(const Node& node) {
  auto table = fs().store().tableExists(node.table);
  if (!table || !*table) return false;
  auto row = fs().store().rowExists(node.table, node.key);
  return row && *row;
}

bool columnExists(const Node& node) {
  auto columns = fs().store().columns(node.table);
  return columns && std::find(columns->begin(), columns->end(), node.column) != columns->end();
}

void fillDir(struct stat* st) {
  st->st_mode = S_IFDIR | 0755;
  st->st_nlink = 2;
}

void fillFile(struct stat* st, std::size_t size) {
  st->st_mode = S_IFREG | 0644;
  st->st_nlink = 1;
  st->st_size = static_cast<off_t>(size);
}

int qGetattr(const char* path, struct stat* st, fuse_file_info* fi) {
  std::memset(st, 0, sizeof *st);
  st->st_uid = ::getuid();
  st->st_gid = ::getgid();
  if (fi && fi->fh) {
    fillFile(st, reinterpret_cast<OpenFile*>(fi->fh)->data.size());
    return 0;
  }
  const Node node = parsePath(path);
  switch (node.kind) {
    case Kind::root:
    case Kind::createRoot:
      fillDir(st);
      return 0;
    case Kind::createDir:
      if (!fs().pendingExists(node.table)) return -ENOENT;
      fillDir(st);
      return 0;
    case Kind::createSql:
    case Kind::createCommit:
      if (!fs().pendingExists(node.table)) return -ENOENT;
      fillFile(st, node.kind == Kind::createSql ? fs().pendingSql(node.table).size() : 0);
      return 0;
    case Kind::table: {
      auto exists = fs().store().tableExists(node.table);
      if (!exists) return failed("getattr", path, exists.error());
      if (!*exists) return -ENOENT;
      fillDir(st);
      return 0;
    }
    case Kind::row:
      if (!rowExists(node)) return -ENOENT;
      fillDir(st);
      return 0;
    case Kind::column: {
      if (!rowExists(node) || !columnExists(node)) return -ENOENT;
      auto value = fs().store().readColumn(node.table, node.key, node.column);
      if (!value) return failed("getattr", path, value.error());
      if (!*value) return -ENOENT;
      fillFile(st, (*value)->size());
      return 0;
    }
    case Kind::invalid:
      break;
  }
  return -ENOENT;
}

int qReaddir(const char* path, void* buffer, fuse_fill_dir_t filler, off_t, fuse_file_info*,
             fuse_readdir_flags) {
  const Node node = parsePath(path);
  std::vector<std::string> names;
  switch (node.kind) {
    case Kind::root: {
      auto tables = fs().store().tables();
      if (!tables) return failed("readdir", path, tables.error());
      names = std::move(*tables);
      names.insert(names.begin(), ".create");
      break;
    }
    case Kind::createRoot:
      names = fs().pendingTables();
      break;
    case Kind::createDir:
      if (!fs().pendingExists(node.table)) return -ENOENT;
      names = {"sql"};
      break;
    case Kind::table: {
      auto keys = fs().store().rowKeys(node.table);
      if (!keys) return failed("readdir", path, keys.error());
      for (auto& key : *keys)
        if (!key.empty() && key.find('/') == std::string::npos && key != "." && key != "..")
          names.push_back(std::move(key));
      break;
    }
    case Kind::row: {
      if (!rowExists(node)) return -ENOENT;
      auto columns = fs().store().columns(node.table);
      if (!columns) return failed("readdir", path, columns.error());
      for (const auto& column : *columns) names.push_back(column + ".txt");
      break;
    }
    default:
      return -ENOTDIR;
  }
  filler(buffer, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  filler(buffer, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  for (const auto& name : names)
    filler(buffer, name.c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  return 0;
}

int qMkdir(const char* path, mode_t) {
  const Node node = parsePath(path);
  if (node.kind == Kind::createDir) return fs().addPending(node.table) ? 0 : -EEXIST;
  if (node.kind != Kind::row) return -EPERM;
  auto table = fs().store().tableExists(node.table);
  if (!table) return failed("mkdir", path, table.error());
  if (!*table) return -ENOENT;
  if (auto inserted = fs().store().insertRow(node.table, node.key); !inserted)
    return failed("mkdir", path, inserted.error());
  return 0;
}

// Opens a column, the DDL file or the commit trigger; other paths are no files.
int openFile(const char* path, fuse_file_info* fi) {
  const Node node = parsePath(path);
  auto file = std::make_unique<OpenFile>();
  file->node = node;
  file->writable = (fi->flags & O_ACCMODE) != O_RDONLY;
  const bool truncate = (fi->flags & O_TRUNC) != 0;
  switch (node.kind) {
    case Kind::column: {
      if (!rowExists(node) || !columnExists(node)) return -ENOENT;
      if (truncate) break;
      auto value = fs().store().readColumn(node.table, node.key, node.column);
      if (!value) return failed("open", path, value.error());
      if (!*value) return -ENOENT;
      file->data = std::move(**value);
      break;
    }
    case Kind::createSql:
    case Kind::createCommit:
      if (!fs().pendingExists(node.table)) return -ENOENT;
      if (node.kind == Kind::createSql && !truncate) file->data = fs().pendingSql(node.table);
      break;
    case Kind::invalid:
      return -ENOENT;
    default:
      return -EISDIR;
  }
  file->dirty = truncate && file->writable;
  fi->direct_io = 1;
  fi->fh = reinterpret_cast<uint64_t>(file.release());
  return 0;
}

int qOpen(const char* path, fuse_file_info* fi) { return openFile(path, fi); }

// Only the files that exist can be opened; a new name is refused.
int qCreate(const char*, mode_t, fuse_file_info*) { return -EACCES; }

int qRead(const char*, char* out, size_t size, off_t offset, fuse_file_info* fi) {
  const auto& data = reinterpret_cast<OpenFile*>(fi->fh)->data;
  if (offset < 0 || static_cast<size_t>(offset) >= data.size()) return 0;
  const size_t n = std::min(size, data.size() - static_cast<size_t>(offset));
  std::memcpy(out, data.data() + offset, n);
  return static_cast<int>(n);
}

int qWrite(const char*, const char* in, size_t size, off_t offset, fuse_file_info* fi) {
  auto* file = reinterpret_cast<OpenFile*>(fi->fh);
  if (offset < 0) return -EINVAL;
  const size_t end = static_cast<size_t>(offset) + size;
  if (file->data.size() < end) file->data.resize(end);
  std::memcpy(file->data.data() + offset, in, size);
  file->dirty = true;
  return static_cast<int>(size);
}

// Stores a file's content where it belongs; a path without an open file is read in, cut and stored.
int storeFile(const char* path, OpenFile& file) {
  const Node& node = file.node;
  switch (node.kind) {
    case Kind::column:
      if (auto ok = fs().store().writeColumn(node.table, node.key, node.column, file.data); !ok)
        return failed("write", path, ok.error());
      return 0;
    case Kind::createSql:
      return fs().setPendingSql(node.table, file.data) ? 0 : -ENOENT;
    default:
      return 0;
  }
}

int qTruncate(const char* path, off_t size, fuse_file_info* fi) {
  if (size < 0) return -EINVAL;
  if (fi && fi->fh) {
    auto* file = reinterpret_cast<OpenFile*>(fi->fh);
    file->data.resize(static_cast<size_t>(size));
    file->dirty = true;
    return 0;
  }
  fuse_file_info opened{};
  opened.flags = O_RDWR;
  if (int error = openFile(path, &opened); error != 0) return error;
  std::unique_ptr<OpenFile> file(reinterpret_cast<OpenFile*>(opened.fh));
  file->data.resize(static_cast<size_t>(size));
  return storeFile(path, *file);
}

// Runs the DDL committed for the table; the table's .create entry goes once the DDL succeeded.
int commit(const char* path, const std::string& table) {
  const std::string sql = fs().pendingSql(table);
  if (auto ok = fs().store().execute(sql); !ok) return failed("commit", path, ok.error());
  std::cerr << "quillfs_standin: ran DDL of .create/" << table << std::endl;
  fs().dropPending(table);
  return 0;
}

int qFlush(const char* path, fuse_file_info* fi) {
  auto* file = reinterpret_cast<OpenFile*>(fi->fh);
  if (!file->writable) return 0;
  if (file->node.kind == Kind::createCommit) {
    if (file->committed) return 0;
    file->committed = true;
    return commit(path, file->node.table);
  }
  if (!file->dirty) return 0;
  file->dirty = false;
  return storeFile(path, *file);
}

int qRelease(const char*, fuse_file_info* fi) {
  delete reinterpret_cast<OpenFile*>(fi->fh);
  return 0;
}

int qUtimens(const char*, const struct timespec[2], fuse_file_info*) { return 0; }

void* qInit(fuse_conn_info*, fuse_config* config) {
  // The database changes behind the kernel's back: never cache names or attributes.
  config->entry_timeout = 0;
  config->negative_timeout = 0;
  config->attr_timeout = 0;
  return fuse_get_context()->private_data;
}

fuse_operations operations() {
  fuse_operations ops{};
  ops.getattr = qGetattr;
  ops.readdir = qReaddir;
  ops.mkdir = qMkdir;
  ops.open = qOpen;
  ops.create = qCreate;
  ops.read = qRead;
  ops.write = qWrite;
  ops.truncate = qTruncate;
  ops.flush = qFlush;
  ops.release = qRelease;
  ops.utimens = qUtimens;
  ops.init = qInit;
  return ops;
}

}  // namespace

}  // namespace quillfs

int main(int argc, char** argv) {
  std::string conninfo;
  std::vector<char*> fuseArgs{argv[0]};
#if FUSE_VERSION >= FUSE_MAKE_VERSION(3, 12)
  // An explicit bound on idle threads: left unset, libfuse 3.14 complains about its own default on every
  // start. Options given on the command line come later and win.
  char threadOption[] = "-omax_idle_threads=10";
  fuseArgs.push_back(threadOption);
#endif
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--database" && i + 1 < argc) {
      conninfo = argv[++i];
    } else if (arg.starts_with("--database=")) {
      conninfo = arg.substr(std::strlen("--database="));
    } else {
      fuseArgs.push_back(argv[i]);
    }
  }
  auto store = quillfs::PgStore::connect(conninfo);
  if (!store) {
    std::cerr << "quillfs_standin: " << store.error().message() << std::endl;
    return 1;
  }
  quillfs::QuillFs filesystem(std::move(*store));
  const fuse_operations ops = quillfs::operations();
  return fuse_main(static_cast<int>(fuseArgs.size()), fuseArgs.data(), &ops, &filesystem);
}
