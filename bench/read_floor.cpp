// SPDX-License-Identifier: MIT
// The floor for the parsing workloads: the least work that reads every byte
// of the input and makes the writes xrows makes. It reads dataIn.txt in the
// blocks xrows reads, folds every byte into a word that decides its exit
// status, so that the compiler cannot drop the loop, and then writes the
// rows as bench/floor.cpp does, one write per row. It parses nothing: the
// row lengths come from rows.bin beside the input, 32-bit numbers in the
// machine's order that bench/generate writes. It assumes both are sound.
#include "row_writes.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

namespace {

// The program's read block, which the build reads from main.cpp.
constexpr std::size_t kReadBlock = XROWS_READ_BLOCK;
using bench::kRowBlock;
constexpr char kDone[] =
    "Please check the file called 'dataOut.txt' for content.\n";

unsigned char input_block[kReadBlock];
std::uint32_t lengths[kReadBlock / sizeof(std::uint32_t)];
char row_block[kRowBlock + 1];

// Every byte of the file folded into one word, eight at a time, which is
// as little as can be done with each of them; false when the file cannot
// be read.
bool fold_input(const char *name, std::uint64_t &fold) {
  const int input = open(name, O_RDONLY);
  if (input < 0) {
    return false;
  }
  ssize_t got = 0;
  while ((got = read(input, input_block, kReadBlock)) > 0) {
    // The bytes after those read are the last block's or zeros; they fold
    // in as well, and change nothing but the value.
    const auto words = (static_cast<std::size_t>(got) + 7) / 8;
    for (std::size_t i = 0; i < words; ++i) {
      std::uint64_t word = 0;
      std::memcpy(&word, input_block + i * 8, sizeof word);
      fold ^= word;
    }
  }
  close(input);
  return got == 0;
}

// One row for each length in the file.
bool write_rows(const char *name, int output) {
  const int source = open(name, O_RDONLY);
  if (source < 0) {
    return false;
  }
  bool written = true;
  ssize_t got = 0;
  while (written && (got = read(source, lengths, sizeof lengths)) > 0) {
    const auto count = static_cast<std::size_t>(got) / sizeof lengths[0];
    for (std::size_t i = 0; written && i < count; ++i) {
      written = bench::write_row(output, row_block, lengths[i]);
    }
  }
  close(source);
  return written && got == 0;
}

} // namespace

int main() {
  std::uint64_t fold = 0;
  if (!fold_input("dataIn.txt", fold)) {
    return 1;
  }
  std::memset(row_block, 'x', kRowBlock);
  row_block[kRowBlock] = '\n';
  const int output = open("dataOut.txt", O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (output < 0) {
    return 1;
  }
  const bool written = write_rows("rows.bin", output);
  if (close(output) != 0 || !written ||
      write(STDOUT_FILENO, kDone, sizeof kDone - 1) < 0) {
    return 1;
  }
  // No input of digits and whitespace folds to this, but the compiler cannot
  // know it.
  return fold == std::numeric_limits<std::uint64_t>::max() ? 1 : 0;
}
