# SPDX-License-Identifier: MIT
# Run by CPack once it has made the package. CPack gives the members of the
# .deb archive the modes its own files have on disk, which follow the umask
# of whoever builds it, and the time of the build. Debian's own dpkg-deb
# packs the same tree again, with fixed modes, entries in order and the time
# SOURCE_DATE_EPOCH gives. When the caller sets none, the time is that of
# the last entry of packaging/changelog, the release the package is: so
# that `cpack -G DEB` as README gives it makes the same bytes in any build
# directory, under any umask, on any day.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(
    COMMAND dpkg-parsechangelog -l "${CMAKE_CURRENT_LIST_DIR}/changelog"
            -STimestamp
    OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE
    COMMAND_ERROR_IS_FATAL ANY)
  set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
endif()
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  set(tree "${package}.tree")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND dpkg-deb --raw-extract "${package}" "${tree}"
                  COMMAND_ERROR_IS_FATAL ANY)
  # dpkg-deb asks this of the control directory, made under the umask: the
  # package's directories' mode, as directory-modes.cmake gives it.
  file(CHMOD "${tree}" "${tree}/DEBIAN" PERMISSIONS
       ${CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})
  execute_process(COMMAND dpkg-deb --root-owner-group -Zgzip
                          --build "${tree}" "${package}"
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${tree}")
  # The package is for every user to read, whatever the umask it was made
  # under, as the files it installs are.
  file(CHMOD "${package}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ
       WORLD_READ)
endforeach()
# CPack copies the package from its scratch directory into the build
# directory once this script has run, into the file that is there already
# if there is one, whose mode it keeps. Every package made there before
# goes, this version's too: the copy is a new file with the mode above, and
# README's `xrows_*.deb` names the one package made now.
file(GLOB made "${CPACK_PACKAGE_DIRECTORY}/${CPACK_PACKAGE_NAME}_*.deb")
if(made)
  file(REMOVE ${made})
endif()
