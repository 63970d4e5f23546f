// SPDX-License-Identifier: MIT
// The writes both floors make: one per row, from a block of x with a line
// feed after it, as xrows makes them.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace bench {

// The program's row block, which the build reads from main.cpp
// (tools/block_sizes.cmake).
constexpr std::size_t kRowBlock = XROWS_ROW_BLOCK;

// A row of length x and its line feed, from block, which holds kRowBlock x
// and then the line feed; a longer row goes out kRowBlock bytes at a time.
inline bool write_row(int output, const char *block, std::uint32_t length) {
  while (length > kRowBlock) {
    if (write(output, block, kRowBlock) != static_cast<ssize_t>(kRowBlock)) {
      return false;
    }
    length -= kRowBlock;
  }
  return write(output, block + (kRowBlock - length), length + 1) ==
         static_cast<ssize_t>(length) + 1;
}

} // namespace bench
