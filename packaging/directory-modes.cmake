# SPDX-License-Identifier: MIT
# Run by CPack once the files are staged and before it packs them: every
# directory of the package gets the mode the install gives the directories
# it makes, whatever the umask of whoever builds it, since CPack makes some
# of them itself. CPack passes that mode on from CMakeLists.txt as
# CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS.
file(GLOB_RECURSE entries LIST_DIRECTORIES true
     "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
foreach(entry IN LISTS entries)
  if(IS_DIRECTORY "${entry}" AND NOT IS_SYMLINK "${entry}")
    file(CHMOD "${entry}" PERMISSIONS
         ${CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})
  endif()
endforeach()

