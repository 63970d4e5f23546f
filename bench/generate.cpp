// SPDX-License-Identifier: MIT
// generate ROWS MOST SEED: writes ROWS whole numbers drawn evenly from
// 0..MOST with a seeded generator, one per line, so that every run of the
// benchmark works on the same input.
#include <cstdio>
#include <cstdlib>
#include <random>

int main(int argc, char **argv) {
  constexpr int kArguments = 4;
  constexpr int kBase = 10;
  if (argc != kArguments) {
    static_cast<void>(std::fputs("usage: generate ROWS MOST SEED\n", stderr));
    return 2;
  }
  const unsigned long long rows = std::strtoull(argv[1], nullptr, kBase);
  const unsigned long most = std::strtoul(argv[2], nullptr, kBase);
  std::mt19937_64 random(std::strtoull(argv[3], nullptr, kBase));
  std::uniform_int_distribution<unsigned long> count(0, most);
  for (unsigned long long i = 0; i < rows; ++i) {
    if (std::printf("%lu\n", count(random)) < 0) {
      return 1;
    }
  }
  return std::fclose(stdout) == 0 ? 0 : 1;
}
