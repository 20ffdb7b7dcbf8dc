# The command-file exchange: command.dbf rows carried out against the database and the devices.
# Its thread (command_file_thread.cpp) belongs to the server start and stop (server.cmake).
ravlen_library(ravlen_cmdfile SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/dbf_command.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dbf_table_command.cpp
  LIBS ravlen_control ravlen_dbf ravlen_device ravlen_service ravlen_common
)
