# `cmake --build BUILD --target uninstall`: removes every file that the last `cmake --install` of this tree listed
# in install_manifest.txt. The list holds the paths without the DESTDIR of that install: give the same DESTDIR again.
# Directories are left, since the system's own (/usr/share/man/man8, ...) are among them, and so are the daemon's user
# and group, as after a purge of the package.
if(NOT EXISTS "${MANIFEST}")
  message(FATAL_ERROR "No ${MANIFEST}: nothing was installed from this tree")
endif()
file(STRINGS "${MANIFEST}" installed)
foreach(path IN LISTS installed)
  set(path "$ENV{DESTDIR}${path}")
  if(IS_SYMLINK "${path}" OR EXISTS "${path}")
    message(STATUS "Removing ${path}")
    file(REMOVE "${path}")
    if(IS_SYMLINK "${path}" OR EXISTS "${path}")
      message(FATAL_ERROR "Could not remove ${path}")
    endif()
  else()
    message(STATUS "Already gone: ${path}")
  endif()
endforeach()
