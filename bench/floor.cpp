// SPDX-License-Identifier: MIT
// The floor for the benchmark: the least work that makes the bytes xrows
// makes with the same pattern of one write per row. All counts are parsed up
// front from the whole input, then each row leaves in one write from a block
// of x. It checks only what it must to finish and assumes well-formed input.
#include "row_writes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

using bench::kRowBlock;
constexpr char kDone[] =
    "Please check the file called 'dataOut.txt' for content.\n";

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

// The whole input with a NUL after it, or nullptr.
char *read_whole_input(std::size_t &size) {
  const int input = open("dataIn.txt", O_RDONLY);
  if (input < 0) {
    return nullptr;
  }
  struct stat status {};
  char *text = nullptr;
  if (fstat(input, &status) == 0) {
    size = static_cast<std::size_t>(status.st_size);
    text = static_cast<char *>(std::malloc(size + 1));
  }
  std::size_t have = 0;
  while (text != nullptr && have < size) {
    const ssize_t got = read(input, text + have, size - have);
    if (got <= 0) {
      std::free(text);
      text = nullptr;
    } else {
      have += static_cast<std::size_t>(got);
    }
  }
  close(input);
  if (text != nullptr) {
    text[size] = '\0';
  }
  return text;
}

// Row lengths into counts, which has room for one per two bytes of text.
std::size_t parse_counts(const char *text, std::uint32_t *counts) {
  std::size_t rows = 0;
  for (const char *p = text; *p != '\0';) {
    while (is_space(*p)) {
      ++p;
    }
    if (*p == '\0') {
      break;
    }
    const bool negative = *p == '-';
    if (*p == '-' || *p == '+') {
      ++p;
    }
    std::uint32_t value = 0;
    while (*p >= '0' && *p <= '9') {
      value = value * 10 + static_cast<std::uint32_t>(*p - '0');
      ++p;
    }
    counts[rows++] = negative ? 0 : value;
  }
  return rows;
}

bool write_rows(int output, const char *block, const std::uint32_t *counts,
                std::size_t rows) {
  for (std::size_t i = 0; i < rows; ++i) {
    if (!bench::write_row(output, block, counts[i])) {
      return false;
    }
  }
  return true;
}

} // namespace

int main() {
  std::size_t size = 0;
  const char *text = read_whole_input(size);
  auto *counts = static_cast<std::uint32_t *>(
      std::malloc(sizeof(std::uint32_t) * (size / 2 + 1)));
  char *block = static_cast<char *>(std::malloc(kRowBlock + 1));
  if (text == nullptr || counts == nullptr || block == nullptr) {
    return 1;
  }
  const std::size_t rows = parse_counts(text, counts);
  std::memset(block, 'x', kRowBlock);
  block[kRowBlock] = '\n';

  const int output = open("dataOut.txt", O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (output < 0) {
    return 1;
  }
  const bool written = write_rows(output, block, counts, rows);
  if (close(output) != 0 || !written ||
      write(STDOUT_FILENO, kDone, sizeof kDone - 1) < 0) {
    return 1;
  }
  return 0;
}
