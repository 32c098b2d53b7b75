// A throw-away PostgreSQL server for one test: a fresh cluster in a temporary directory, listening on its
// own port and socket directory, stopped and removed when the object goes. PostgreSQL refuses to run as
// root, so under root the server runs as the user `nobody`.
#pragma once

#include <string>
#include <vector>

namespace korva::testing {

class PostgresServer {
 public:
  PostgresServer();
  ~PostgresServer();
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  // Whether the server programs are installed at all; when not, nothing was started.
  bool installed() const { return !bindir_.empty(); }
  bool running() const { return running_; }
  // Why the server is not running.
  const std::string& problem() const { return problem_; }

  // A libpq connection string for the superuser "korva" and the database "postgres".
  std::string conninfo() const;
  // What `psql` prints for the SQL (unaligned, tuples only); a failure fails the test.
  std::string query(const std::string& sql) const;

 private:
  bool runServerProgram(const std::string& program, const std::vector<std::string>& args);

  std::string bindir_;
  std::string dir_;  // socket directory; the cluster is in dir_/data
  int port_ = 0;
  bool running_ = false;
  std::string problem_;
};

}  // namespace korva::testing
