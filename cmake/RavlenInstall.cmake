# What `cmake --install` puts where Debian expects it: the programs in bin, libORavlen.so.<major>
# in the library folder (lib/<multiarch> when configured with -DCMAKE_INSTALL_PREFIX=/usr) and the
# automation headers in include/ravlen. Components split it the way packages would:
#   server, manager        the two programs
#   automation             the library with its SONAME link, and ravlen-call
#   automation-dev         the unversioned link and the headers, for building clients
install(TARGETS ravlen RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT server)
install(TARGETS ravlmanager RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT manager)
install(TARGETS ORavlen
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT automation NAMELINK_COMPONENT automation-dev)
install(TARGETS ravlen-call RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT automation)
# ravlen_loader.h stays private: it is the in-tree loader's and its code is not installed.
install(FILES automation/include/oravlen.h automation/include/oravlen.hpp
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/ravlen COMPONENT automation-dev)

# ravlen-call finds the library beside it under any prefix; a system library folder needs no
# search path, so none is written there.
list(FIND CMAKE_C_IMPLICIT_LINK_DIRECTORIES "${CMAKE_INSTALL_FULL_LIBDIR}" ravlen_libdir_is_system)
if(ravlen_libdir_is_system EQUAL -1)
  file(RELATIVE_PATH ravlen_bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
  set_target_properties(ravlen-call PROPERTIES INSTALL_RPATH "$ORIGIN/${ravlen_bin_to_lib}")
endif()
