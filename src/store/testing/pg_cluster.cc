/*
 * Runs a temporary PostgreSQL server for tests, leaving the server work to a shell script. Start
 * makes a folder, has the script start a server there and takes the DSN from its output; Exec and
 * CreateDatabase connect with that DSN, so they need a successful Start. Stop and Restart act on
 * the same folder, which the destructor removes.
 */
#include "store/testing/pg_cluster.h"

#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <pqxx/connection>
#include <pqxx/nontransaction>

namespace velmora::store::testing {

PgCluster::PgCluster(std::string dir) : dir_(std::move(dir)) {}

Result<std::unique_ptr<PgCluster>> PgCluster::Start() {
  std::error_code ec;
  std::string tmpl = (std::filesystem::temp_directory_path(ec) / "velmora-pg-XXXXXX").string();
  if (ec) return Failf("temporary folder: {}", ec.message());
  if (::mkdtemp(tmpl.data()) == nullptr) return Failf("mkdtemp: {}", std::strerror(errno));
  // Owned from here on, so if the script fails, the destructor still removes the folder.
  std::unique_ptr<PgCluster> pg(new PgCluster(tmpl));
  ASSIGN_OR_RETURN(std::string out, pg->script("start"));
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  pg->dsn_ = out;
  pg->running_ = true;
  const size_t at = out.find("port=");
  // Skips the five characters of "port="; atoi stops at the first non-digit.
  if (at != std::string::npos) pg->port_ = std::atoi(out.c_str() + at + 5);
  return pg;
}

Result<PgCluster*> PgCluster::Shared() {
  // Initialised once, even with several threads calling. A failure is kept too: later calls get
  // the same error and no new attempt.
  static Result<std::unique_ptr<PgCluster>> shared = Start();
  if (!shared.has_value()) return Fail(shared.error());
  return shared->get();
}

PgCluster::~PgCluster() {
  (void)script("destroy");
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

Result<std::string> PgCluster::script(std::string_view command) {
  // The folder comes from mkdtemp: no characters that need quoting.
  // The build tree keeps an initialised cluster to copy (see the script).
  const std::string cmd =
      fmt::format("PG_CLUSTER_TEMPLATE='{}' bash '{}' {} '{}'", VELMORA_PG_TEMPLATE,
                  VELMORA_PG_CLUSTER_SCRIPT, command, dir_);
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return Failf("pg-cluster {}: {}", command, std::strerror(errno));
  std::string out;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int status = ::pclose(p);
  if (status != 0) {
    return Failf("pg-cluster {} failed (status {})", command,
                 WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }
  return out;
}

Result<std::string> PgCluster::CreateDatabase(std::string_view name) {
  RETURN_IF_ERROR(Exec(fmt::format("CREATE DATABASE \"{}\"", name)));
  return fmt::format("host=127.0.0.1 port={} user=velmora dbname={}", port_, name);
}

Status PgCluster::Exec(std::string_view sql) {
  try {
    pqxx::connection db(dsn_);
    // CREATE DATABASE is refused inside a transaction block, so statements run without one.
    pqxx::nontransaction tx(db);
    tx.exec(std::string(sql));
    return {};
  } catch (const std::exception& e) {
    return Failf("{}", e.what());
  }
}

Status PgCluster::Stop() {
  running_ = false;
  RETURN_IF_ERROR(script("stop"));
  return {};
}

Status PgCluster::Restart() {
  // The script's output is dropped: dsn_ and port_ keep the values from Start.
  RETURN_IF_ERROR(script("start"));
  running_ = true;
  return {};
}

}  // namespace velmora::store::testing
