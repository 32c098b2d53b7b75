// What a path below the quillfs mount names: the .create area for DDL, a table, a row or a column.
#pragma once

#include <string>
#include <string_view>

namespace quillfs {

struct Node {
  enum class Kind {
    invalid,
    root,          // /
    createRoot,    // /.create
    createDir,     // /.create/<table>
    createSql,     // /.create/<table>/sql
    createCommit,  // /.create/<table>/.commit
    table,         // /<table>
    row,           // /<table>/<key>
    column,        // /<table>/<key>/<column>.txt
  };
  Kind kind = Kind::invalid;
  std::string table;
  std::string key;
  std::string column;
};

Node parsePath(std::string_view path);

}  // namespace quillfs
