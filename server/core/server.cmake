# The server start and stop with its background threads: the ravlen program links it.
ravlen_library(ravlen_server SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/server_start.cpp
  ${CMAKE_CURRENT_LIST_DIR}/watchdog.cpp
  ${CMAKE_CURRENT_LIST_DIR}/command_file_thread.cpp
  LIBS ravlen_cmdfile ravlen_service ravlen_control ravlen_device ravlen_sql ravlen_transport ravlen_common)
