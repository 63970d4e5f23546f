// The floor for the benchmark: the least work that makes the bytes xrows
// makes with the same pattern of one write per row. All counts are parsed up
// front from the whole input, then each row leaves in one write from a block
// of x. It checks only what it must to finish and assumes well-formed input.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr std::size_t kRowBlock = 128 * 1024;
constexpr char kDone[] =
    "Please check the file called 'dataOut.txt' for content.\n";

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

} // namespace

int main() {
  const int input = open("dataIn.txt", O_RDONLY);
  struct stat status {};
  if (input < 0 || fstat(input, &status) != 0) {
    return 1;
  }
  const auto size = static_cast<std::size_t>(status.st_size);
  char *text = static_cast<char *>(std::malloc(size + 1));
  auto *counts =
      static_cast<std::uint32_t *>(std::malloc(sizeof(std::uint32_t) * (size / 2 + 1)));
  char *block = static_cast<char *>(std::malloc(kRowBlock + 1));
  if (text == nullptr || counts == nullptr || block == nullptr) {
    return 1;
  }
  std::size_t have = 0;
  while (have < size) {
    const ssize_t got = read(input, text + have, size - have);
    if (got <= 0) {
      return 1;
    }
    have += static_cast<std::size_t>(got);
  }
  text[size] = '\0';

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
  close(input);

  const int output = open("dataOut.txt", O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (output < 0) {
    return 1;
  }
  std::memset(block, 'x', kRowBlock);
  block[kRowBlock] = '\n';
  for (std::size_t i = 0; i < rows; ++i) {
    std::uint32_t length = counts[i];
    while (length > kRowBlock) {
      if (write(output, block, kRowBlock) != static_cast<ssize_t>(kRowBlock)) {
        return 1;
      }
      length -= kRowBlock;
    }
    if (write(output, block + (kRowBlock - length), length + 1) !=
        static_cast<ssize_t>(length + 1)) {
      return 1;
    }
  }
  if (close(output) != 0 || write(STDOUT_FILENO, kDone, sizeof kDone - 1) < 0) {
    return 1;
  }
  return 0;
}
