// The quillfs stand-in's view of PostgreSQL: tables of the current schema, their rows by primary key and
// their columns as text. Names reach SQL only as quoted identifiers, values only as parameters.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

struct pg_conn;

namespace quillfs {

class PgStore {
 public:
  // Connects with a libpq connection string ("" takes everything from the PG* environment variables).
  static korva::Result<std::unique_ptr<PgStore>> connect(const std::string& conninfo);
  ~PgStore();
  PgStore(const PgStore&) = delete;
  PgStore& operator=(const PgStore&) = delete;

  korva::Result<std::vector<std::string>> tables();
  korva::Result<bool> tableExists(const std::string& table);
  // The table's columns in their order.
  korva::Result<std::vector<std::string>> columns(const std::string& table);
  // The primary keys of the table's rows, as text.
  korva::Result<std::vector<std::string>> rowKeys(const std::string& table);
  korva::Result<bool> rowExists(const std::string& table, const std::string& key);
  // Inserts a row with this primary key and the other columns' defaults.
  korva::Status insertRow(const std::string& table, const std::string& key);
  // The column's value as text (NULL reads as ""); nothing when the row is gone.
  korva::Result<std::optional<std::string>> readColumn(const std::string& table, const std::string& key,
                                                       const std::string& column);
  korva::Status writeColumn(const std::string& table, const std::string& key, const std::string& column,
                            const std::string& value);
  // Runs SQL text as given (the DDL committed through .create).
  korva::Status execute(const std::string& sql);

 private:
  explicit PgStore(pg_conn* connection) : connection_(connection) {}
  // The table and its primary-key column as quoted identifiers.
  struct RowTarget {
    std::string table;
    std::string key;
  };
  korva::Result<std::string> primaryKey(const std::string& table);
  korva::Result<RowTarget> rowTarget(const std::string& table);
  korva::Result<std::string> identifier(const std::string& name);

  std::mutex mu_;
  pg_conn* connection_;  // guarded by mu_
};

}  // namespace quillfs
