# SPDX-License-Identifier: MIT
# Run by CPack once it has made the package. CPack gives the members of the
# .deb archive the modes its own files have on disk, which follow the umask
# of whoever builds it. Debian's own dpkg-deb packs the same tree again,
# with fixed modes, entries in order and, where SOURCE_DATE_EPOCH is set,
# its time.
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
endforeach()
