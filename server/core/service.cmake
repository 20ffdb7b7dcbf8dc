# Service host: process entry, the /install and /uninstall switches, the foreground service.
ravlen_library(ravlen_service SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/service.cpp
  ${CMAKE_CURRENT_LIST_DIR}/service_install.cpp
  ${CMAKE_CURRENT_LIST_DIR}/server_config.cpp
  LIBS ravlen_common ravlen_platform)
ravlen_program(ravlen SOURCES ${CMAKE_CURRENT_LIST_DIR}/ravlen.cpp LIBS ravlen_service ravlen_server)
