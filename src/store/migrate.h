// Schema migrations: the SQL files built into the program and their order.
//
// The migration files live in the store's migrations/ folder as
// NNNN_description.sql and are compiled into the binary (BuiltinMigrations).
// Store::Open applies every file whose four-digit version is not yet recorded
// in schema_migrations, in ascending version, each in one transaction together
// with its schema_migrations row. A recorded version is never run again, even
// when its file has changed.
//
// Thread-safe: everything here is immutable or a pure function.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmora::store {

// One migration file: its name (e.g. "0001_attacks.sql") and its SQL text,
// which may hold several statements and comments.
struct MigrationFile {
  std::string_view Name;
  std::string_view Sql;
};

// The migration files compiled into the program, in listing order.
std::span<const MigrationFile> BuiltinMigrations();

// A migration's version (the four digits of its name) and its file name.
struct Migration {
  int Version = 0;
  std::string Name;

  bool operator==(const Migration&) const = default;
};

// Checks the names and gives them in ascending version. Fails with
// "migration \"<name>\": name must be NNNN_description.sql" for a name of
// another form, and with "duplicate migration number NNNN: <earlier> and
// <later>" when two names share a version (in the order given).
Result<std::vector<Migration>> MigrationVersions(std::span<const std::string> names);

}  // namespace velmora::store
