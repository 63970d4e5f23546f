# SPDX-License-Identifier: MIT
# Run by CPack once it has made the package. CPack gives the members of the
# .deb archive the modes its own files have on disk, which follow the umask
# of whoever builds it. Debian's own dpkg-deb packs the same tree again,
# with fixed modes, entries in order and, where SOURCE_DATE_EPOCH is set,
# its time.
set(directory_mode OWNER_READ OWNER_WRITE OWNER_EXECUTE
    GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  set(tree "${package}.tree")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND dpkg-deb --raw-extract "${package}" "${tree}"
                  COMMAND_ERROR_IS_FATAL ANY)
  # dpkg-deb asks this of the control directory, made under the umask.
  file(CHMOD "${tree}" "${tree}/DEBIAN" PERMISSIONS ${directory_mode})
  execute_process(COMMAND dpkg-deb --root-owner-group -Zgzip
                          --build "${tree}" "${package}"
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${tree}")
endforeach()
