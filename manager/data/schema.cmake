# The database schema and the schema engine (no Qt): used by the manager and by the tests.
ravlen_library(ravlen_schema SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/schema.cpp
  ${CMAKE_CURRENT_LIST_DIR}/database.cpp
  LIBS ravlen_sql
)
