# What `cmake --install` (make install) puts in place: the programs in bin/
# and every manual page in man/ under share/man/. The Debian package is made
# from these same rules (debian/rules), so a program or page added here is
# in the package too.

include(GNUInstallDirs)

# garv_installed builds what is installed and nothing more (make install).
add_custom_target(garv_installed)
foreach(program garvisto garvpass garvhold garvlogin garvconsole)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    add_dependencies(garv_installed ${program})
  endif()
endforeach()

file(GLOB GARV_MAN_PAGES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/man/*.[1-8])
foreach(page ${GARV_MAN_PAGES})
  string(REGEX MATCH "[1-8]$" section ${page})
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()

# The README and docs/ (with its pictures) under share/doc/garvisto, as they
# are in the source tree, so that the README's links lead to them there too.
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)
