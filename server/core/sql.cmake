# The ODBC access layer and the SQL dialects: shared by the server and the manager's data layer,
# so nothing server-only goes in here.
pkg_check_modules(ODBC REQUIRED IMPORTED_TARGET odbc)
ravlen_library(ravlen_sql SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/sql_db_lib.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sql_dialect.cpp
  LIBS ravlen_common PkgConfig::ODBC
)
