# SPDX-License-Identifier: MIT
# cmake -P packaging/remove.cmake, as root: removes what
# `cmake --install build/release --prefix /usr/local` put in place, under
# DESTDIR when it is set, as the install reads it. The program's files go,
# then the directories they were in where nothing else is left in them, but
# /usr/local, its bin, share and share/man: Debian's base-files makes them,
# not the install.
#
# The files are those of README's table of installed files, read from it
# here: that table is where a user looks for them and what the tests hold
# the install and the package to, so the list stands once, and a file the
# install gains or loses is removed or kept as soon as the table says so.
set(readme "${CMAKE_CURRENT_LIST_DIR}/../README.md")
file(STRINGS "${readme}" lines)
set(files)
set(inside FALSE)
foreach(line IN LISTS lines)
  if(NOT inside)
    if(line MATCHES "^\\| Path under the prefix")
      set(inside TRUE)
    endif()
  elseif(line MATCHES "^\\| `([^`]+)`")
    list(APPEND files "${CMAKE_MATCH_1}")
  elseif(NOT line MATCHES "^\\|---")
    break()
  endif()
endforeach()
if(NOT files)
  message(FATAL_ERROR "${readme} has no table of installed files")
endif()

set(prefix "$ENV{DESTDIR}/usr/local")
set(directories)
foreach(file IN LISTS files)
  if(EXISTS "${prefix}/${file}" OR IS_SYMLINK "${prefix}/${file}")
    message(STATUS "Removing: ${prefix}/${file}")
    file(REMOVE "${prefix}/${file}")
  endif()
  get_filename_component(directory "${file}" DIRECTORY)
  while(directory)
    list(APPEND directories "${directory}")
    get_filename_component(directory "${directory}" DIRECTORY)
  endwhile()
endforeach()
list(REMOVE_DUPLICATES directories)
list(REMOVE_ITEM directories bin share share/man)
# In reverse order of names a directory comes before the one it is in, so
# that share/doc is empty by the time it is tried once share/doc/xrows is
# gone. rmdir removes a directory only when it is empty.
list(SORT directories)
list(REVERSE directories)
foreach(directory IN LISTS directories)
  set(path "${prefix}/${directory}")
  if(IS_DIRECTORY "${path}" AND NOT IS_SYMLINK "${path}")
    execute_process(COMMAND rmdir -- "${path}"
                    RESULT_VARIABLE status ERROR_QUIET)
    if(status EQUAL 0)
      message(STATUS "Removing: ${path}")
    endif()
  endif()
endforeach()
