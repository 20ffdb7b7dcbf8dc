# The windowed rowset of the list pages, the table recordsets and their export and import files.
pkg_check_modules(XLSXWRITER REQUIRED IMPORTED_TARGET xlsxwriter)
ravlen_library(ravlen_rowset SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/sql_fragment.cpp
  ${CMAKE_CURRENT_LIST_DIR}/grid_rowset.cpp
  ${CMAKE_CURRENT_LIST_DIR}/table_export.cpp
  ${CMAKE_CURRENT_LIST_DIR}/table_columns.cpp
  ${CMAKE_CURRENT_LIST_DIR}/table_client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/table_discounts.cpp
  ${CMAKE_CURRENT_LIST_DIR}/table_markers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/table_offline.cpp
  ${CMAKE_CURRENT_LIST_DIR}/table_plu.cpp
  LIBS ravlen_schema ravlen_sql ravlen_common PkgConfig::XLSXWRITER
)
