# SPDX-License-Identifier: MIT
# cmake -P packaging/remove.cmake, as root: removes what
# `cmake --install build/release --prefix /usr/local` put in place, under
# DESTDIR when it is set, as the install reads it. The program's files go,
# then share/doc/xrows, and share/doc and share/man/man1 where nothing else
# is left in them. /usr/local, its bin, share and share/man stay: Debian's
# base-files makes them, not the install.
set(prefix "$ENV{DESTDIR}/usr/local")
foreach(file IN ITEMS bin/xrows share/man/man1/xrows.1.gz
                      share/doc/xrows/copyright share/doc/xrows/changelog.gz)
  if(EXISTS "${prefix}/${file}" OR IS_SYMLINK "${prefix}/${file}")
    message(STATUS "Removing: ${prefix}/${file}")
    file(REMOVE "${prefix}/${file}")
  endif()
endforeach()
# rmdir removes a directory only when it is empty.
foreach(directory IN ITEMS share/doc/xrows share/doc share/man/man1)
  set(path "${prefix}/${directory}")
  if(IS_DIRECTORY "${path}" AND NOT IS_SYMLINK "${path}")
    execute_process(COMMAND rmdir -- "${path}"
                    RESULT_VARIABLE status ERROR_QUIET)
    if(status EQUAL 0)
      message(STATUS "Removing: ${path}")
    endif()
  endif()
endforeach()
