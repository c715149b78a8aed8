// Test helpers over PgCluster: a fresh database per test and SQL look-ups.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <pqxx/connection>
#include <pqxx/nontransaction>

#include "store/testing/pg_cluster.h"

namespace velmora::store::testing {

// A new empty database on the process's shared server; fails the test when
// the server cannot start.
inline std::string FreshDatabase() {
  static std::atomic<int> n{0};
  auto pg = PgCluster::Shared();
  if (!pg.has_value()) {
    ADD_FAILURE() << "postgres: " << pg.error().Message();
    return "";
  }
  const ::testing::TestInfo* t = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = "t" + std::to_string(n++) + "_" + (t != nullptr ? t->name() : "x");
  for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? std::tolower(c) : '_';
  auto dsn = (*pg)->CreateDatabase(name.substr(0, 60));
  if (!dsn.has_value()) {
    ADD_FAILURE() << "create database: " << dsn.error().Message();
    return "";
  }
  return *dsn;
}

// The first column of the first row of a query, as text ("" for none, "NULL"
// for a null).
inline std::string QueryOne(const std::string& dsn, std::string_view sql) {
  pqxx::connection db(dsn);
  pqxx::nontransaction tx(db);
  const pqxx::result r = tx.exec(std::string(sql));
  if (r.empty()) return "";
  return r[0][0].is_null() ? "NULL" : r[0][0].as<std::string>();
}

inline void ExecSql(const std::string& dsn, std::string_view sql) {
  pqxx::connection db(dsn);
  pqxx::nontransaction tx(db);
  tx.exec(std::string(sql));
}

}  // namespace velmora::store::testing
