/*
 * Creates and starts a PostgreSQL cluster in the constructor and tears it down in the destructor.
 * When a server program is missing or fails, the reason stays in problem_ and running_ stays
 * false. One directory holds the data, the log and the Unix socket, and query() runs psql through
 * that socket.
 */
#include "support/postgres_server.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "base/process.h"
#include "base/strings.h"
#include "support/free_port.h"

namespace korva::testing {

namespace {

bool isProgram(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// The directory of initdb and pg_ctl: what pg_config says, else Debian's versioned directory.
std::string serverBindir() {
  auto configured = process::run({.argv = {"pg_config", "--bindir"},
                                  .out = process::StdoutTo::capture,
                                  .err = process::StderrTo::discard});
  if (configured) {
    const std::string dir(trimSpace(configured->out));
    // pg_config can be installed without the server, so its directory counts only when both
    // programs are in it.
    if (isProgram(dir + "/initdb") && isProgram(dir + "/pg_ctl")) return dir;
  }
  std::error_code error;
  // With the error_code argument a missing directory gives an empty loop instead of an exception.
  for (const auto& version : std::filesystem::directory_iterator("/usr/lib/postgresql", error)) {
    const std::string dir = version.path().string() + "/bin";
    if (isProgram(dir + "/initdb") && isProgram(dir + "/pg_ctl")) return dir;
  }
  return "";
}

}  // namespace

PostgresServer::PostgresServer() : bindir_(serverBindir()) {
  if (bindir_.empty()) {
    problem_ = "the PostgreSQL server programs (initdb, pg_ctl) are not installed";
    return;
  }
  // mkdtemp replaces the X's in place, so this must be a writable array; afterwards it holds the
  // created path.
  char pattern[] = "/tmp/korva-pg-XXXXXX";
  if (!::mkdtemp(pattern)) {
    problem_ = "cannot create a temporary directory";
    return;
  }
  dir_ = pattern;
  // mkdtemp makes the directory accessible to its owner alone, so it must belong to nobody before
  // initdb runs as that user.
  if (::geteuid() == 0) {
    const passwd* nobody = ::getpwnam("nobody");
    if (!nobody || ::chown(dir_.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) {
      problem_ = "running as root, and the user nobody cannot own the server's directory";
      return;
    }
  }
  port_ = freePort();
  if (!runServerProgram("initdb", {"-D", dir_ + "/data", "-U", "korva", "--auth=trust", "--no-sync", "-E",
                                   "UTF8", "--locale=C"}))
    return;
  // With -w, pg_ctl returns once the server is ready or 60 seconds have passed, so running_ means
  // that queries can follow. Turning fsync off gives up crash durability, which a cluster removed
  // after the test does not need.
  running_ = runServerProgram(
      "pg_ctl",
      {"-D", dir_ + "/data", "-l", dir_ + "/server.log", "-w", "-t", "60", "-o",
       fmt::format("-p {} -k {} -c listen_addresses=127.0.0.1 -c fsync=off", port_, dir_), "start"});
}

PostgresServer::~PostgresServer() {
  // An immediate stop skips the clean shutdown, as the data is deleted next; -w makes sure the
  // server has gone before its directory is removed.
  if (running_) runServerProgram("pg_ctl", {"-D", dir_ + "/data", "-m", "immediate", "-w", "stop"});
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

// Runs a server program, as nobody when the test runs as root; its output goes to problem_ on failure.
bool PostgresServer::runServerProgram(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  if (::geteuid() == 0) {
    // The constructor has checked that this user exists before its first call here.
    const passwd* nobody = ::getpwnam("nobody");
    argv = {"setpriv", fmt::format("--reuid={}", nobody->pw_uid), fmt::format("--regid={}", nobody->pw_gid),
            "--clear-groups", "--"};
  }
  argv.push_back(bindir_ + "/" + program);
  argv.insert(argv.end(), args.begin(), args.end());
  auto outcome = process::execute({.argv = argv,
                                   .out = process::StdoutTo::capture,
                                   .err = process::StderrTo::mergedIntoStdout,
                                   .env = {"LC_ALL=C"},
                                   .dir = dir_});
  if (outcome && outcome->exitCode == 0) return true;
  problem_ = fmt::format("{} failed: {}", program, outcome ? outcome->out : outcome.error().message());
  return false;
}

std::string PostgresServer::conninfo() const {
  // libpq takes a host that starts with a slash as a socket directory. The port is still needed,
  // because it is part of the socket file's name.
  return fmt::format("host={} port={} user=korva dbname=postgres", dir_, port_);
}

std::string PostgresServer::query(const std::string& sql) const {
  // -X keeps a personal psqlrc from changing the output that tests compare.
  auto outcome = process::execute(
      {.argv = {"psql", "-X", "-A", "-t", "-q", "-v", "ON_ERROR_STOP=1", "-d", conninfo(), "-c", sql},
       .out = process::StdoutTo::capture,
       .err = process::StderrTo::capture});
  if (!outcome || outcome->exitCode != 0) {
    ADD_FAILURE() << "psql: " << (outcome ? outcome->err : outcome.error().message());
    return "";
  }
  return outcome->out;
}

}  // namespace korva::testing
