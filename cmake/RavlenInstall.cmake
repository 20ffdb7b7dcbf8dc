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

# ravlen-call finds the library beside it wherever the tree is installed: its search path is
# relative to its own folder, since `cmake --install --prefix` may move it anywhere after the
# configure (the library folder below the prefix stays what the configure chose: lib/<multiarch>
# for /usr, lib elsewhere). Under /usr it names the system folder, where it costs nothing.
file(RELATIVE_PATH ravlen_bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
set_target_properties(ravlen-call PROPERTIES INSTALL_RPATH "$ORIGIN/${ravlen_bin_to_lib}")
