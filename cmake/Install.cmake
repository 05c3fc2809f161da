# What `cmake --install` (make install) puts in place: the programs in bin/
# and every manual page in man/ under share/man/. The Debian package is made
# from these same rules (debian/rules), so a program or page added here is
# in the package too.

include(GNUInstallDirs)

foreach(program garvisto garvpass garvhold garvlogin garvconsole)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

file(GLOB GARV_MAN_PAGES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/man/*.[1-8])
foreach(page ${GARV_MAN_PAGES})
  string(REGEX MATCH "[1-8]$" section ${page})
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()
