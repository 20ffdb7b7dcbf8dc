# Manager configuration and database connection, the schema check and upgrade, the database as a
# whole (create, check, delete, clear) and the users list's place in the config row.
ravlen_library(ravlen_manager_data SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/schema_engine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/table_config.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ravl_config.cpp
  LIBS ravlen_schema ravlen_acl ravlen_sql ravlen_common
)
