// SPDX-License-Identifier: MIT
#include "model.hpp"

#include "expected.hpp"

#include <algorithm>
#include <regex>

namespace xrows_test {

namespace {

bool in_range(const std::string &sign, const std::string &digits) {
  const std::string limit = sign == "-" ? "2147483648" : "2147483647";
  return digits.size() < limit.size() ||
         (digits.size() == limit.size() && digits <= limit);
}

} // namespace

Expected model(const std::string &input) {
  static const std::regex kInteger("([+-]?)0*([0-9]+)");
  static const std::regex kWord("[^" + kWhitespace + "]*");
  constexpr auto kHere = std::regex_constants::match_continuous;
  Expected expected;
  auto at = input.cbegin();
  // Lines are counted on from the last token's start, since counting from
  // the input's start for each token would take a fuzzer's long inputs of
  // many tokens minutes.
  auto counted_to = input.cbegin();
  long line = 1;
  std::smatch found;
  for (;;) {
    // Not a regular expression: the standard library's recursion would
    // overflow the stack on long runs of whitespace.
    const std::size_t next = input.find_first_not_of(
        kWhitespace, static_cast<std::size_t>(at - input.cbegin()));
    at = next == std::string::npos ? input.cend()
                                   : input.cbegin() + static_cast<long>(next);
    if (at == input.cend()) {
      expected.out = kDone;
      return expected;
    }
    line += std::count(counted_to, at, '\n');
    counted_to = at;
    if (std::regex_search(at, input.cend(), found, kInteger, kHere) &&
        in_range(found[1], found[2])) {
      const std::size_t length =
          found[1] == "-" ? 0 : std::stoull(found[2].str());
      expected.longest_row = std::max(expected.longest_row, length);
      if (length > kLongestRow) {
        return expected;
      }
      expected.output += std::string(length, 'x') + "\n";
      at = found[0].second;
      continue;
    }
    const bool well_formed = !found.empty() && found[0].matched;
    std::regex_search(at, input.cend(), found, kWord, kHere);
    const std::string token = shown(found[0].str());
    expected.out =
        well_formed ? out_of_range(token, line) : not_whole_number(token, line);
    expected.status = 1;
    return expected;
  }
}

} // namespace xrows_test
