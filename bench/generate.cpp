// SPDX-License-Identifier: MIT
// generate ROWS MOST SEED [ZEROS [SPACES]]: writes ROWS whole numbers drawn
// evenly from 0..MOST with a seeded generator, one per line, so that every
// run of the benchmark works on the same input. Each number can be given
// ZEROS leading zeros and SPACES spaces before it, which make an input of
// many bytes and few rows, for measuring the parser.
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

int main(int argc, char **argv) {
  constexpr int kLeast = 4;
  constexpr int kMost = 6;
  constexpr int kBase = 10;
  if (argc < kLeast || argc > kMost) {
    static_cast<void>(std::fputs(
        "usage: generate ROWS MOST SEED [ZEROS [SPACES]]\n", stderr));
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
  std::uniform_int_distribution<unsigned long> count(0, most);
  for (unsigned long long i = 0; i < rows; ++i) {
    if (std::fputs(padding.c_str(), stdout) < 0 ||
        std::printf("%lu\n", count(random)) < 0) {
      return 1;
    }
  }
  return std::fclose(stdout) == 0 ? 0 : 1;
}
