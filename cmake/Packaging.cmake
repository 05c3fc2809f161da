# Installing both programs with their manual pages, and the Debian package.
#
# `cmake --install` (make install) puts the programs in bin/ and the pages,
# as they are, in share/man/man1/. The package holds the same programs and
# the pages gzipped, as Debian keeps them; the gzipped pages are a component
# of their own that a plain install leaves out.

include(GNUInstallDirs)

set(GARV_MAN_PAGES garvisto.1 garvpass.1 garvhold.1)

foreach(program garvisto garvpass)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT programs)
  endif()
endforeach()

set(garv_man_gz)
foreach(page ${GARV_MAN_PAGES})
  install(FILES ${CMAKE_SOURCE_DIR}/man/${page}
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT manual)
  list(APPEND garv_man_gz ${CMAKE_BINARY_DIR}/man/${page}.gz)
endforeach()

# -n keeps name and time stamp out of the gzip header, so the package is the
# same from one build to the next.
find_program(GARV_GZIP gzip)
if(GARV_GZIP)
  foreach(page ${GARV_MAN_PAGES})
    add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/man/${page}.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
      COMMAND ${GARV_GZIP} -9nc ${CMAKE_SOURCE_DIR}/man/${page} > ${CMAKE_BINARY_DIR}/man/${page}.gz
      DEPENDS ${CMAKE_SOURCE_DIR}/man/${page}
      COMMENT "Compressing the manual page ${page}"
      VERBATIM)
  endforeach()
  add_custom_target(garv_man_gz ALL DEPENDS ${garv_man_gz})
  install(FILES ${garv_man_gz}
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT manual_gz EXCLUDE_FROM_ALL)
else()
  message(WARNING "gzip not found: the Debian package will lack its manual pages")
endif()

set(CPACK_PACKAGE_NAME garvisto)
set(CPACK_PACKAGE_VENDOR "GARVISTO developers")
set(CPACK_PACKAGE_CONTACT "GARVISTO developers <garvisto@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "password lock for text terminals")
set(CPACK_PACKAGE_DESCRIPTION
"GARVISTO takes over the terminal it runs in, draws an 80x25 lock screen
with the date and a running clock, and asks for a password without echoing
it. The right password clears the screen and lets the session go on; after
three wrong entries the terminal stays locked until the session is ended
from outside. Interrupt, suspend and quit keys cannot end the lock. It holds
only the terminal it runs in, not the machine's other consoles or sessions.
Run from a login script as `garvisto DIR || exit`, any failure logs the user
out.

The package holds two programs: garvisto, the lock, and garvpass, which
asks for the password twice and writes it, scrambled, into the file
GARVISTO.VRD. With them comes garvhold, the lock command for tmux and
screen, which gives the session back only after the right password. The scrambling only keeps the password from being read at a
glance; the file is created readable by its owner alone.")
set(CPACK_GENERATOR DEB)
set(CPACK_STRIP_FILES ON)
# Only the programs and the gzipped pages go into the package.
set(CPACK_INSTALL_CMAKE_PROJECTS
  "${CMAKE_BINARY_DIR};${PROJECT_NAME};programs;/"
  "${CMAKE_BINARY_DIR};${PROJECT_NAME};manual_gz;/")

# The Debian package installs under /usr, CPack's own choice for it; set
# here, the prefix would also lead every path of the source package.
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build/" "/build-[^/]*/")

include(CPack)
