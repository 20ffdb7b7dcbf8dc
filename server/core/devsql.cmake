# The device base (ICashReg and the helpers the device classes share) and the server's
# statements (CSqlManager). One library: the device base owns a CSqlManager and the data roads
# call back into the device.
ravlen_library(ravlen_device SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/cash_reg.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device_hooks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device_util.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ravl_lib.cpp
  ${CMAKE_CURRENT_LIST_DIR}/server_sql_flags.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sql_manager.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sql_manager_goods.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sql_manager_roads.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sql_render.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sql_statements.cpp
  LIBS ravlen_sql ravlen_common ravlen_platform
)
