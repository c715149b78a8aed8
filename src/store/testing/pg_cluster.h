// A throw-away PostgreSQL server for tests that need a real one.
//
// PgCluster::Start makes a temporary folder and runs scripts/pg-cluster in it:
// a fresh cluster (initdb) listening on a free port of 127.0.0.1 and on a
// socket in the folder, started as the postgres system user when the test
// runs as root. The role "velmora" logs in without a password; the role
// "velmora_password" must give one (see the script). The destructor stops
// the server by its PID and removes the folder. The build tree keeps one
// initialised cluster that later starts copy instead of running initdb.
//
//   auto pg = PgCluster::Start();
//   ASSERT_TRUE(pg.has_value()) << pg.error().Message();
//   auto dsn = (*pg)->CreateDatabase("t1");
//
// Not thread-safe: one thread drives a cluster; the server itself takes any
// number of clients.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora::store::testing {

class PgCluster {
 public:
  // Initialises and starts a new server.
  static Result<std::unique_ptr<PgCluster>> Start();
  // One server for the whole test process, started on first use and stopped
  // at exit; tests keep apart by creating a database each.
  static Result<PgCluster*> Shared();
  // Stops the server and removes its folder.
  ~PgCluster();

  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;

  // The DSN of the database "velmora" as the role "velmora" (a superuser).
  const std::string& Dsn() const { return dsn_; }
  int Port() const { return port_; }

  // Creates a new empty database and gives its DSN (same role).
  Result<std::string> CreateDatabase(std::string_view name);
  // Runs SQL (several statements allowed) in the database "velmora".
  Status Exec(std::string_view sql);

  // Stops the server; Restart brings it back on the same port with its data.
  Status Stop();
  Status Restart();

 private:
  explicit PgCluster(std::string dir);
  Result<std::string> script(std::string_view command);

  std::string dir_;
  std::string dsn_;
  int port_ = 0;
  bool running_ = false;
};

}  // namespace velmora::store::testing
