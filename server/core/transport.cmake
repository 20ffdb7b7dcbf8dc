# Serial and listening-socket transports of the server (the client socket lives in common/).
ravlen_library(ravlen_transport SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/serial.cpp
  ${CMAKE_CURRENT_LIST_DIR}/server_socket.cpp
  LIBS ravlen_common ravlen_platform
)
