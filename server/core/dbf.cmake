# DBF tables and files of the command-file exchange and the exchange devices.
ravlen_library(ravlen_dbf SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/dbf_manager.cpp
  LIBS ravlen_service ravlen_common
)
