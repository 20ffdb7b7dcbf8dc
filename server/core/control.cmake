# The control server, the equipment table and the device factory's registration table.
ravlen_library(ravlen_control SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/control_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device_factory.cpp
  ${CMAKE_CURRENT_LIST_DIR}/eq_enum.cpp
  ${CMAKE_CURRENT_LIST_DIR}/s_server_socket.cpp
  LIBS ravlen_device ravlen_transport ravlen_sql ravlen_common
)
