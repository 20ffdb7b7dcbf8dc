# The hive files hold UTF-8; the store converts with the text kit.
list(APPEND PLATFORM_LIBS ravlen_common)
