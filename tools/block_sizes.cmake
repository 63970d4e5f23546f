# SPDX-License-Identifier: MIT
# The sizes of the blocks xrows reads its input in (kReadBlock) and writes
# its rows from (kRowBlock), read from main.cpp for everything that must use
# the same blocks: the test suite, whose cases about a block's end are built
# around them; the benchmark's floors, which would otherwise measure other
# work than the program's; and the fuzzer's dictionary, whose row lengths
# stand at the edge of the row block, which fuzz/run writes from these. Each
# of them takes the sizes from here and nowhere else, so a rename of either
# constant in main.cpp needs one edit, here. A constant that cannot be read
# so is an error, rather than a reason to go on with an old copy.
#
# Included, this sets XROWS_READ_BLOCK and XROWS_ROW_BLOCK and makes the
# build configure again when main.cpp changes; run as
# `cmake -P tools/block_sizes.cmake`, it prints the two sizes on one line,
# the read block's first.
set(program "${CMAKE_CURRENT_LIST_DIR}/../main.cpp")
file(READ "${program}" text)
foreach(constant IN ITEMS ReadBlock RowBlock)
  if(NOT text MATCHES "\nconstexpr std::size_t k${constant} = ([^;\n]+);")
    message(FATAL_ERROR "main.cpp defines no k${constant} of the form "
                        "constexpr std::size_t k${constant} = ...;")
  endif()
  # The size_t{N} that keeps the product in size_t is N to math(), which
  # fails on anything else it cannot reckon.
  string(REGEX REPLACE "std::size_t\\{([^}]*)\\}" "(\\1)" expression
         "${CMAKE_MATCH_1}")
  string(REGEX REPLACE "([a-z])([A-Z])" "\\1_\\2" name "${constant}")
  string(TOUPPER "XROWS_${name}" name)
  math(EXPR ${name} "${expression}")
endforeach()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  execute_process(COMMAND ${CMAKE_COMMAND} -E echo
                          "${XROWS_READ_BLOCK} ${XROWS_ROW_BLOCK}")
else()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${program}")
endif()
