/*
 * Gives access to the tables, rows and columns of a PostgreSQL schema over one libpq connection,
 * addressing a row by the text of its single-column primary key. The methods that run a client's
 * request hold mu_ throughout, because two threads must not use one connection at the same time;
 * the helpers identifier(), primaryKey() and rowTarget() take no lock themselves. Row operations
 * first get the quoted table and key names from rowTarget(), splice them into the SQL and pass
 * values as parameters. The key column is looked up afresh each time, so a changed schema is
 * noticed.
 */
#include "pg_store.h"

#include <libpq-fe.h>

#include <memory>
#include <utility>

namespace quillfs {

namespace {

using korva::Error;
using korva::fail;
using korva::Result;
using korva::Status;

// Lets unique_ptr release results with PQclear, so the early error returns do not leak them.
struct ResultDeleter {
  void operator()(PGresult* result) const { PQclear(result); }
};
using PgResult = std::unique_ptr<PGresult, ResultDeleter>;

// Runs one statement with text parameters; anything but a command or rows answered is an error.
Result<PgResult> query(PGconn* connection, const std::string& sql,
                       const std::vector<std::string>& params = {}) {
  std::vector<const char*> values;
  // These pointers refer to the strings in params, which must outlive the call below.
  for (const auto& p : params) values.push_back(p.c_str());
  // No parameter types are given, so the server infers them from the statement; the final 0 asks
  // for results as text.
  PgResult result(PQexecParams(connection, sql.c_str(), static_cast<int>(values.size()), nullptr,
                               values.data(), nullptr, nullptr, 0));
  // libpq can return a null result, for instance when out of memory; the message then comes from
  // the connection.
  const ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
    return korva::failf("{}", result ? PQresultErrorMessage(result.get()) : PQerrorMessage(connection));
  return result;
}

// An SQL NULL comes out as "", since PQgetvalue returns an empty string for it.
std::vector<std::string> firstColumn(const PGresult* result) {
  std::vector<std::string> values;
  for (int row = 0; row < PQntuples(result); ++row) values.emplace_back(PQgetvalue(result, row, 0));
  return values;
}

}  // namespace

Result<std::unique_ptr<PgStore>> PgStore::connect(const std::string& conninfo) {
  PGconn* connection = PQconnectdb(conninfo.c_str());
  if (PQstatus(connection) != CONNECTION_OK) {
    // The message belongs to the connection, so it is formatted before PQfinish, which is required
    // even after a failed connect.
    Error error = korva::errorf("connecting to PostgreSQL: {}", PQerrorMessage(connection));
    PQfinish(connection);
    return fail(std::move(error));
  }
  return std::unique_ptr<PgStore>(new PgStore(connection));
}

PgStore::~PgStore() { PQfinish(connection_); }

// Names cannot be sent as statement parameters, so they are quoted for splicing into SQL: a"b
// becomes "a""b", quotes included. It uses connection_ and so must run under mu_.
Result<std::string> PgStore::identifier(const std::string& name) {
  char* quoted = PQescapeIdentifier(connection_, name.data(), name.size());
  if (!quoted) return korva::failf("{}", PQerrorMessage(connection_));
  std::string text(quoted);
  // libpq allocated the string, so it goes back through PQfreemem, after the copy is made.
  PQfreemem(quoted);
  return text;
}

Result<std::vector<std::string>> PgStore::tables() {
  std::lock_guard lock(mu_);
  auto result =
      query(connection_,
            "SELECT table_name FROM information_schema.tables WHERE table_schema = current_schema() "
            "AND table_type = 'BASE TABLE' ORDER BY 1");
  if (!result) return fail(result.error());
  return firstColumn(result->get());
}

Result<bool> PgStore::tableExists(const std::string& table) {
  std::lock_guard lock(mu_);
  auto result = query(connection_,
                      "SELECT 1 FROM information_schema.tables WHERE table_schema = current_schema() "
                      "AND table_type = 'BASE TABLE' AND table_name = $1",
                      {table});
  if (!result) return fail(result.error());
  return PQntuples(result->get()) > 0;
}

// Gives the columns in table order; an unknown table yields an empty list, not an error.
Result<std::vector<std::string>> PgStore::columns(const std::string& table) {
  std::lock_guard lock(mu_);
  auto result =
      query(connection_,
            "SELECT column_name FROM information_schema.columns WHERE table_schema = current_schema() "
            "AND table_name = $1 ORDER BY ordinal_position",
            {table});
  if (!result) return fail(result.error());
  return firstColumn(result->get());
}

// The single primary-key column of the table; callers hold mu_.
Result<std::string> PgStore::primaryKey(const std::string& table) {
  // to_regclass parses its argument as SQL would, so quote_ident is needed to keep a name like
  // Users from being folded to users. For a missing table it returns NULL, which matches no index.
  auto result = query(connection_,
                      "SELECT a.attname FROM pg_index i JOIN pg_attribute a ON a.attrelid = i.indrelid "
                      "AND a.attnum = ANY(i.indkey) WHERE i.indisprimary "
                      "AND i.indrelid = to_regclass(quote_ident(current_schema()) || '.' || quote_ident($1))",
                      {table});
  if (!result) return fail(result.error());
  // One row comes back per key column: 0 for a missing table or one without a key, 2 for a
  // two-column key; both are refused.
  if (PQntuples(result->get()) != 1) return korva::failf("table {} has no single-column primary key", table);
  return std::string(PQgetvalue(result->get(), 0, 0));
}

// Returns names already quoted, ready to splice and not to be quoted again. Callers must hold mu_;
// locking here would lock it twice.
Result<PgStore::RowTarget> PgStore::rowTarget(const std::string& table) {
  auto keyColumn = primaryKey(table);
  if (!keyColumn) return fail(keyColumn.error());
  auto tableName = identifier(table);
  if (!tableName) return fail(tableName.error());
  auto keyName = identifier(*keyColumn);
  if (!keyName) return fail(keyName.error());
  return RowTarget{std::move(*tableName), std::move(*keyName)};
}

Result<std::vector<std::string>> PgStore::rowKeys(const std::string& table) {
  std::lock_guard lock(mu_);
  auto target = rowTarget(table);
  if (!target) return fail(target.error());
  // ORDER BY 1 sorts the text form, so integer keys come out as 1, 10, 2.
  auto result = query(connection_, "SELECT " + target->key + "::text FROM " + target->table + " ORDER BY 1");
  if (!result) return fail(result.error());
  return firstColumn(result->get());
}

Result<bool> PgStore::rowExists(const std::string& table, const std::string& key) {
  std::lock_guard lock(mu_);
  auto target = rowTarget(table);
  if (!target) return fail(target.error());
  auto result =
      query(connection_, "SELECT 1 FROM " + target->table + " WHERE " + target->key + "::text = $1", {key});
  if (!result) return fail(result.error());
  return PQntuples(result->get()) > 0;
}

// Sets the key column alone; the others take their defaults, so a NOT NULL column without one
// makes the insert fail.
Status PgStore::insertRow(const std::string& table, const std::string& key) {
  std::lock_guard lock(mu_);
  auto target = rowTarget(table);
  if (!target) return fail(target.error());
  auto result =
      query(connection_, "INSERT INTO " + target->table + " (" + target->key + ") VALUES ($1)", {key});
  if (!result) return fail(result.error());
  return {};
}

Result<std::optional<std::string>> PgStore::readColumn(const std::string& table, const std::string& key,
                                                       const std::string& column) {
  std::lock_guard lock(mu_);
  auto target = rowTarget(table);
  if (!target) return fail(target.error());
  auto columnName = identifier(column);
  if (!columnName) return fail(columnName.error());
  auto result = query(
      connection_,
      "SELECT " + *columnName + "::text FROM " + target->table + " WHERE " + target->key + "::text = $1",
      {key});
  if (!result) return fail(result.error());
  // No value means the row does not exist; a row whose column is NULL gives "" instead.
  if (PQntuples(result->get()) == 0) return std::optional<std::string>();
  const PGresult* r = result->get();
  return std::optional<std::string>(std::string(PQgetvalue(r, 0, 0), PQgetlength(r, 0, 0)));
}

Status PgStore::writeColumn(const std::string& table, const std::string& key, const std::string& column,
                            const std::string& value) {
  std::lock_guard lock(mu_);
  auto target = rowTarget(table);
  if (!target) return fail(target.error());
  auto columnName = identifier(column);
  if (!columnName) return fail(columnName.error());
  // $1 has no cast, so the server converts the text to the column's type and rejects text that
  // does not fit.
  auto result =
      query(connection_,
            "UPDATE " + target->table + " SET " + *columnName + " = $1 WHERE " + target->key + "::text = $2",
            {value, key});
  if (!result) return fail(result.error());
  // An UPDATE that matches no row still succeeds in SQL; the affected-row count, which libpq
  // returns as a string, shows it as "0".
  if (std::string(PQcmdTuples(result->get())) != "1") return korva::failf("row {} of {} is gone", key, table);
  return {};
}

Status PgStore::execute(const std::string& sql) {
  std::lock_guard lock(mu_);
  // Unlike PQexecParams in query(), PQexec accepts several statements separated by semicolons; it
  // stops at the first error and otherwise returns the last result.
  PgResult result(PQexec(connection_, sql.c_str()));
  const ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
    return korva::failf("{}", result ? PQresultErrorMessage(result.get()) : PQerrorMessage(connection_));
  return {};
}

}  // namespace quillfs
