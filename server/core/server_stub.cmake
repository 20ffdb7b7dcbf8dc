# The server start/stop the ravlen program links (ravlen_server). This file and server_stub.cpp
# are the placeholder that the real server library replaces.
ravlen_library(ravlen_server SOURCES ${CMAKE_CURRENT_LIST_DIR}/server_stub.cpp LIBS ravlen_service)
