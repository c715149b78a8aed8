/*
 * Tests migrations at two levels: MigrationVersions alone on lists of names, then Store::Open
 * against real PostgreSQL databases. The Migrate tests open a store on a fresh database, with the
 * built-in files or a replacement list, and then query the same DSN to see which tables and
 * recorded versions were left behind. The Open tests cover refused DSNs, a password login and a
 * stop requested in advance.
 */
#include "store/migrate.h"

#include <array>
#include <stop_token>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/store.h"
#include "store/testing/pg_cluster.h"
#include "store/testing/store_env.h"

namespace velmora::store {
namespace {

using testing::ExecSql;
using testing::FreshDatabase;
using testing::QueryOne;

TEST(MigrationVersions, ChecksNamesAndSorts) {
  struct Case {
    const char* name;
    std::vector<std::string> names;
    std::vector<Migration> want;
    const char* err;
  };
  // The pattern must match the whole name, so "0001_x.sql.orig" fails despite its valid start, and
  // "00001_x.sql" fails on a digit where the underscore belongs. The last case has a clash between
  // names that are not neighbours, and prints 3 padded as 0003.
  const Case cases[] = {
      {"sorted by version",
       {"0010_c.sql", "0002_b.sql", "0001_a.sql"},
       {{1, "0001_a.sql"}, {2, "0002_b.sql"}, {10, "0010_c.sql"}},
       nullptr},
      {"largest version",
       {"9999_last.sql", "0000_first.sql"},
       {{0, "0000_first.sql"}, {9999, "9999_last.sql"}},
       nullptr},
      {"empty list", {}, {}, nullptr},
      {"too few digits",
       {"0001_a.sql", "1_x.sql"},
       {},
       "migration \"1_x.sql\": name must be NNNN_description.sql"},
      {"dash instead of underscore",
       {"0001-x.sql"},
       {},
       "migration \"0001-x.sql\": name must be NNNN_description.sql"},
      {"no description",
       {"0001_.sql"},
       {},
       "migration \"0001_.sql\": name must be NNNN_description.sql"},
      {"five digits",
       {"00001_x.sql"},
       {},
       "migration \"00001_x.sql\": name must be NNNN_description.sql"},
      {"other ending",
       {"0001_x.sql.orig"},
       {},
       "migration \"0001_x.sql.orig\": name must be NNNN_description.sql"},
      {"quoted name",
       {"0001_\"x\".txt"},
       {},
       "migration \"0001_\\\"x\\\".txt\": name must be NNNN_description.sql"},
      {"duplicate number",
       {"0003_a.sql", "0001_x.sql", "0003_b.sql"},
       {},
       "duplicate migration number 0003: 0003_a.sql and 0003_b.sql"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = MigrationVersions(c.names);
    if (c.err != nullptr) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.err);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

// Pins the exact built-in list: a new migration file has to be added here and in
// EmptyDatabaseGetsTheWholeSchema.
TEST(MigrationVersions, BuiltinFilesAreWellFormed) {
  std::vector<std::string> names;
  for (const MigrationFile& f : BuiltinMigrations()) {
    names.emplace_back(f.Name);
    EXPECT_FALSE(f.Sql.empty()) << f.Name;
  }
  auto got = MigrationVersions(names);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, (std::vector<Migration>{{1, "0001_attacks.sql"}, {2, "0002_mitigations.sql"}}));
}

// string_agg over no rows yields SQL NULL, which callers expect as the text "NULL". The ORDER BY
// inside the aggregate fixes the order, e.g. "1,2".
std::string appliedVersions(const std::string& dsn) {
  return QueryOne(dsn,
                  "SELECT string_agg(version::text, ',' ORDER BY version) FROM schema_migrations");
}

TEST(Migrate, EmptyDatabaseGetsTheWholeSchema) {
  const std::string dsn = FreshDatabase();
  auto st = Store::Open({}, dsn);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(appliedVersions(dsn), "1,2");
  EXPECT_EQ(QueryOne(dsn,
                     "SELECT string_agg(tablename, ',' ORDER BY tablename) FROM pg_tables"
                     " WHERE schemaname = 'public'"),
            "attack,attack_wave,baseline_bin,mitigation,schema_migrations");
  // By default PostgreSQL ends index names in _pkey for primary keys and in _key for unique
  // constraints, so the filter leaves the indexes named otherwise.
  EXPECT_EQ(QueryOne(dsn,
                     "SELECT string_agg(indexname, ',' ORDER BY indexname) FROM pg_indexes"
                     " WHERE schemaname = 'public' AND indexname NOT LIKE '%pkey' AND indexname "
                     "NOT LIKE '%key'"),
            "attack_open_uq,attack_wave_attack_idx,mitigation_live_idx");
}

TEST(Migrate, SecondStartRunsNoMigration) {
  const std::string dsn = FreshDatabase();
  ASSERT_TRUE(Store::Open({}, dsn).has_value());
  const std::string applied = QueryOne(dsn, "SELECT max(applied_at)::text FROM schema_migrations");
  // Recorded versions are not run again, even when their files changed.
  const std::array<MigrationFile, 2> changed = {
      {{"0001_attacks.sql", "SELECT 1/0"}, {"0002_mitigations.sql", "SELECT 1/0"}}};
  // Both replacement files divide by zero, an error in PostgreSQL, so Open can succeed only if it
  // runs neither of them.
  auto st = Store::Open({}, dsn, {.Migrations = changed});
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(appliedVersions(dsn), "1,2");
  EXPECT_EQ(QueryOne(dsn, "SELECT max(applied_at)::text FROM schema_migrations"), applied);
}

TEST(Migrate, RunsOnlyTheMissingMigration) {
  const std::string dsn = FreshDatabase();
  const auto builtin = BuiltinMigrations();
  // first(1) here and builtin[1] below need at least two built-in files, as reading past a span's
  // end is undefined.
  ASSERT_TRUE(Store::Open({}, dsn, {.Migrations = builtin.first(1)}).has_value());
  EXPECT_EQ(appliedVersions(dsn), "1");
  // to_regclass gives null for a missing relation instead of raising an error, so absence can be
  // checked.
  EXPECT_EQ(QueryOne(dsn, "SELECT to_regclass('mitigation')::text"), "NULL");

  const std::array<MigrationFile, 2> files = {{{"0001_attacks.sql", "SELECT 1/0"}, builtin[1]}};
  auto st = Store::Open({}, dsn, {.Migrations = files});
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(appliedVersions(dsn), "1,2");
  EXPECT_EQ(QueryOne(dsn, "SELECT to_regclass('mitigation')::text"), "mitigation");
}

TEST(Migrate, FailingMigrationIsRolledBackAndNamed) {
  const std::string dsn = FreshDatabase();
  // The built-in first file creates attack, so the second file's CREATE TABLE attack collides
  // after probe was already created in the same transaction.
  const std::array<MigrationFile, 3> files = {{
      BuiltinMigrations()[0],
      // The second statement fails: the first must not remain.
      {"0002_again.sql", "CREATE TABLE probe (id int);\nCREATE TABLE attack (id int);"},
      {"0003_never.sql", "CREATE TABLE never (id int);"},
  }};
  auto st = Store::Open({}, dsn, {.Migrations = files});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(),
            "migration 0002_again.sql: ERROR: relation \"attack\" already exists (SQLSTATE 42P07)");
  // Version 1 stays because its own transaction had committed; probe vanishes with the failed one,
  // and the third file is never reached.
  EXPECT_EQ(appliedVersions(dsn), "1");
  EXPECT_EQ(QueryOne(dsn, "SELECT to_regclass('probe')::text"), "NULL");
  EXPECT_EQ(QueryOne(dsn, "SELECT to_regclass('never')::text"), "NULL");
}

TEST(Migrate, BadFileNamesStopOpen) {
  const std::string dsn = FreshDatabase();
  struct Case {
    std::vector<MigrationFile> files;
    const char* err;
  };
  const Case cases[] = {
      {{{"1_x.sql", "CREATE TABLE a (id int)"}},
       "migration \"1_x.sql\": name must be NNNN_description.sql"},
      {{{"0001-x.sql", "CREATE TABLE a (id int)"}},
       "migration \"0001-x.sql\": name must be NNNN_description.sql"},
      {{{"0003_a.sql", "CREATE TABLE a (id int)"}, {"0003_b.sql", "CREATE TABLE b (id int)"}},
       "duplicate migration number 0003: 0003_a.sql and 0003_b.sql"},
  };
  // The cases share one database, so each needs the earlier ones to have created nothing. In the
  // duplicate case 0003_a.sql is well formed, yet table a must be missing: names are checked
  // before a file runs.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    auto st = Store::Open({}, dsn, {.Migrations = c.files});
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), c.err);
    EXPECT_EQ(appliedVersions(dsn), "NULL");
    EXPECT_EQ(QueryOne(dsn, "SELECT to_regclass('a')::text"), "NULL");
  }
}

// Inputs an operator can get wrong: Open fails with the client's text and no
// part of it holds the password.
TEST(Open, BadDsnsFailWithoutShowingThePassword) {
  auto pg = testing::PgCluster::Shared();
  ASSERT_TRUE(pg.has_value()) << pg.error().Message();
  const int port = (*pg)->Port();
  // Roles belong to the whole cluster, not to one database, so reader may be left from an earlier
  // run.
  ExecSql((*pg)->Dsn(),
          "ALTER ROLE velmora_password PASSWORD 'right-horse-battery';"
          "DROP ROLE IF EXISTS reader; CREATE ROLE reader LOGIN;");
  const std::string secret = "Sup3rSecretPw";
  struct Case {
    const char* name;
    std::string dsn;
    const char* want;  // a part of the error text
  };
  // The first three DSNs fail in parsing, before a connection is tried. In the unknown option case
  // the secret stands as the option's name, which libpq quotes and hideQuotedParts turns into
  // "...". The reader case must get past login, since it fails on creating tables.
  const Case cases[] = {
      {"unparsable key=value", "host=127.0.0.1 port " + secret, "cannot parse dsn"},
      {"unparsable uri", "postgresql://u:" + secret + "@[::1/x", "cannot parse dsn"},
      {"unknown option", "host=127.0.0.1 " + secret + "=1", "cannot parse dsn"},
      {"unreachable server", fmt::format("host=127.0.0.1 port=1 password={}", secret),
       "Connection refused"},
      {"wrong password",
       fmt::format("host=127.0.0.1 port={} user=velmora_password dbname=velmora password={}", port,
                   secret),
       "password authentication failed"},
      {"wrong password, uri form",
       fmt::format("postgresql://velmora_password:{}@127.0.0.1:{}/velmora", secret, port),
       "password authentication failed"},
      {"role may not create tables",
       fmt::format("host=127.0.0.1 port={} user=reader dbname=velmora password={}", port, secret),
       "permission denied for schema public"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = Store::Open({}, c.dsn);
    ASSERT_FALSE(st.has_value());
    const std::string& msg = st.error().Message();
    EXPECT_NE(msg.find(c.want), std::string::npos) << msg;
    EXPECT_EQ(msg.find(secret), std::string::npos) << msg;
    // libpq's messages may hold or end in line breaks, which oneLine folds or trims.
    EXPECT_EQ(msg.find('\n'), std::string::npos) << msg;
  }
}

TEST(Open, RightPasswordOpens) {
  auto pg = testing::PgCluster::Shared();
  ASSERT_TRUE(pg.has_value()) << pg.error().Message();
  const std::string dsn = FreshDatabase();
  // The password is set again so that this test does not depend on the previous one. Open runs the
  // migrations as this role, which must therefore be able to create tables.
  ExecSql((*pg)->Dsn(),
          "ALTER ROLE velmora_password PASSWORD 'right-horse-battery' CREATEDB;"
          "ALTER DATABASE " +
              QueryOne(dsn, "SELECT current_database()") + " OWNER TO velmora_password");
  // In libpq's key=value form a later pair overrides an earlier one, so the appended user wins
  // over one already in dsn. A URI could not be extended this way.
  auto st = Store::Open({}, dsn + " user=velmora_password password='right-horse-battery'");
  ASSERT_TRUE(st.has_value()) << st.error().Message();
}

TEST(Open, StopRequestedBeforehandCancels) {
  std::stop_source stop;
  stop.request_stop();
  // The token reaches Open already stopped; the error is then checked by identity, not by its
  // text.
  auto st = Store::Open(stop.get_token(), FreshDatabase());
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(kCanceled)) << st.error().Message();
}

}  // namespace
}  // namespace velmora::store
