/*
 * Splits a mount path into components and picks the node kind from their count and fixed names
 * alone, without checking that the table, row or column exists.
 */
#include "quillfs_path.h"

#include <vector>

namespace quillfs {

namespace {

constexpr std::string_view kCreate = ".create";
constexpr std::string_view kColumnSuffix = ".txt";

// Drops empty components, so "/a//b/" gives "a" and "b", and "/" gives none, which parsePath takes
// as the root.
std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) parts.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

}  // namespace

Node parsePath(std::string_view path) {
  using Kind = Node::Kind;
  const auto parts = components(path);
  if (parts.empty()) return {Kind::root};
  if (parts[0] == kCreate) {
    if (parts.size() == 1) return {Kind::createRoot};
    if (parts.size() == 2) return {Kind::createDir, parts[1]};
    if (parts.size() == 3 && parts[2] == "sql") return {Kind::createSql, parts[1]};
    if (parts.size() == 3 && parts[2] == ".commit") return {Kind::createCommit, parts[1]};
    return {};
  }
  // Keeps names with a leading dot from being looked up as tables.
  if (parts[0].starts_with('.')) return {};
  if (parts.size() == 1) return {Kind::table, parts[0]};
  if (parts.size() == 2) return {Kind::row, parts[0], parts[1]};
  const std::string& file = parts[2];
  // The strict size check makes a bare ".txt" invalid rather than a column with an empty name;
  // "a.txt.txt" gives column "a.txt".
  if (parts.size() == 3 && file.size() > kColumnSuffix.size() && file.ends_with(kColumnSuffix))
    return {Kind::column, parts[0], parts[1], file.substr(0, file.size() - kColumnSuffix.size())};
  return {};
}

}  // namespace quillfs
