# Local users and rights of the manager.
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
ravlen_library(ravlen_acl SOURCES ${CMAKE_CURRENT_LIST_DIR}/ravl_acl.cpp LIBS ravlen_common PkgConfig::SODIUM)
