// SPDX-License-Identifier: MIT
// generate ROWS MOST SEED [ZEROS [SPACES [LENGTHS]]]: writes ROWS whole
// numbers drawn evenly from 0..MOST with a seeded generator, one per line,
// so that every run of the benchmark works on the same input. Each number
// can be given ZEROS leading zeros and SPACES spaces before it, which make
// an input of many bytes and few rows, for measuring the parser. The numbers
// also go to the file LENGTHS when it is named, as 32-bit numbers in the
// machine's order, for bench/read_floor.cpp.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

int main(int argc, char **argv) {
  constexpr int kLeast = 4;
  constexpr int kMost = 7;
  constexpr int kBase = 10;
  if (argc < kLeast || argc > kMost) {
    static_cast<void>(std::fputs(
        "usage: generate ROWS MOST SEED [ZEROS [SPACES [LENGTHS]]]\n", stderr));
    return 2;
  }
  const unsigned long long rows = std::strtoull(argv[1], nullptr, kBase);
  const unsigned long most = std::strtoul(argv[2], nullptr, kBase);
  std::mt19937_64 random(std::strtoull(argv[3], nullptr, kBase));
  const auto count_of = [&](int i) {
    return argc > i ? std::strtoul(argv[i], nullptr, kBase) : 0UL;
  };
  const std::string padding =
      std::string(count_of(5), ' ') + std::string(count_of(4), '0');
  std::FILE *lengths = argc > 6 ? std::fopen(argv[6], "wb") : nullptr;
  if (argc > 6 && lengths == nullptr) {
    return 1;
  }
  std::uniform_int_distribution<unsigned long> count(0, most);
  for (unsigned long long i = 0; i < rows; ++i) {
    const unsigned long drawn = count(random);
    const auto length = static_cast<std::uint32_t>(drawn);
    if (std::fputs(padding.c_str(), stdout) < 0 ||
        std::printf("%lu\n", drawn) < 0 ||
        (lengths != nullptr &&
         std::fwrite(&length, sizeof length, 1, lengths) != 1)) {
      return 1;
    }
  }
  if (lengths != nullptr && std::fclose(lengths) != 0) {
    return 1;
  }
  return std::fclose(stdout) == 0 ? 0 : 1;
}
