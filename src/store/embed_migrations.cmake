# Writes a C++ source that holds the migration files: run by the store's build
# as `cmake -DOUT=<file.cc> -DFILES=<a.sql|b.sql> -P embed_migrations.cmake`.
# Each file becomes one raw string literal; the listing keeps the order given.

set(body "// Generated from the store's migration files; do not edit.\n")
string(APPEND body "#include \"store/migrate.h\"\n\nnamespace velmora::store {\n\n")
string(APPEND body "std::span<const MigrationFile> BuiltinMigrations() {\n")
string(APPEND body "  static constexpr MigrationFile kFiles[] = {\n")
set(delim "velmora_sql")
string(REPLACE "|" ";" FILES "${FILES}")
foreach(f IN LISTS FILES)
  get_filename_component(name "${f}" NAME)
  file(READ "${f}" sql)
  string(FIND "${sql}" ")${delim}\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${name} contains the raw string delimiter )${delim}\"")
  endif()
  string(APPEND body "      {\"${name}\", R\"${delim}(${sql})${delim}\"},\n")
endforeach()
string(APPEND body "  };\n  return kFiles;\n}\n\n}  // namespace velmora::store\n")

# Rewrite only on change, so an unrelated rebuild does not recompile.
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL body)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${body}")
