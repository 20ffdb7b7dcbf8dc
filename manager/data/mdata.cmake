# Manager configuration and database connection, the schema check and upgrade, the database as a
# whole (create, check, delete, clear) and the users list's place in the config row.
set(mdata_sources
  ${CMAKE_CURRENT_LIST_DIR}/schema_engine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/table_config.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ravl_config.cpp
)
# Until the schema's create path and data are merged, a stand-in of them keeps this buildable.
if(NOT EXISTS ${CMAKE_CURRENT_LIST_DIR}/database.cpp)
  list(APPEND mdata_sources
    ${PROJECT_SOURCE_DIR}/tests/manager_data/standin/database.cpp
    ${PROJECT_SOURCE_DIR}/tests/manager_data/standin/schema.cpp)
endif()
ravlen_library(ravlen_manager_data SOURCES ${mdata_sources} LIBS ravlen_acl ravlen_sql ravlen_common)
