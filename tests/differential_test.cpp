// SPDX-License-Identifier: MIT
// Random inputs, inputs around a block's end and every byte value in each
// place the grammar tells bytes apart, checked against a small model of the
// input grammar built on regular expressions and string comparison, so that
// it shares no parsing code or arithmetic with the program.
#include "harness/run.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <random>
#include <regex>
#include <string>
#include <vector>

namespace xrows_test {
namespace {

constexpr std::uint32_t kSeed = 20261220;
constexpr int kInputs = 3000;
// Inputs whose rows would be longer than this are drawn again, to keep the
// run short; the model gives up on them before building such a row.
constexpr std::size_t kLongestRow = 100000;

struct Expected {
  std::string output;
  std::string out;
  int status = 0;
  std::size_t longest_row = 0;
};

constexpr const char *kHex = "0123456789abcdef";

bool in_range(const std::string &sign, const std::string &digits) {
  const std::string limit = sign == "-" ? "2147483648" : "2147483647";
  return digits.size() < limit.size() ||
         (digits.size() == limit.size() && digits <= limit);
}

Expected model(const std::string &input) {
  static const std::regex kInteger("([+-]?)0*([0-9]+)");
  static const std::regex kWord("[^" + kWhitespace + "]*");
  constexpr auto kHere = std::regex_constants::match_continuous;
  Expected expected;
  auto at = input.cbegin();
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
    const auto line = 1 + std::count(input.cbegin(), at, '\n');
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

// Runs the program on input in a fresh directory and compares what it gives
// with the model's verdict.
void expect_as_model(const std::string &input) {
  const Expected expected = model(input);
  TempDir dir;
  write_file(dir / kInput, input);
  const Outcome got = run(dir.path());
  EXPECT_TRUE(ended_with(got, expected.status, expected.out));
  EXPECT_TRUE(file_holds(dir / kOutput, expected.output)) << "by the model";
}

// Pieces are mostly small numbers, with signs, leading zeros, numbers out
// of range and stray bytes mixed in, joined by runs of whitespace or by
// nothing at all.
std::string draw_input(std::mt19937 &random) {
  static const std::string kStray =
      std::string("+-.a,x\\'\x7f\x80\xff", 11) + std::string(1, '\0');
  auto pick = [&random](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
  };
  std::string input;
  const std::size_t pieces = pick(12);
  for (std::size_t i = 0; i < pieces; ++i) {
    switch (pick(8)) {
    case 0:
      input += kStray[pick(kStray.size())];
      break;
    case 1:
      input += std::string(pick(25), '0');
      break;
    case 2:
      input += std::string(1, "+-"[pick(2)]) + std::to_string(pick(5000));
      break;
    case 3: {
      // Around the edges of the range.
      static const char *const kEdges[] = {
          "-2147483648",  "-2147483649", "2147483648", "99999999999",
          "-99999999999", "4294967296",  "-0",         "+0"};
      input += kEdges[pick(8)];
      break;
    }
    default:
      input += std::to_string(pick(300));
      break;
    }
    const std::size_t gap = pick(4);
    for (std::size_t j = 0; j < gap; ++j) {
      input += kWhitespace[pick(kWhitespace.size())];
    }
  }
  return input;
}

// An input in which the first block ends after `before` bytes of text:
// padding fills the block up to there, so that text starts a token after a
// row. The next block is short, and the buffer goes on after it with what
// the first block left there: the padding's zeros, which would join a
// number or make a row of their own if a scanning loop read past the
// block's end, where spaces would pass unseen. There are more of them than
// any case's text is long.
constexpr std::size_t kPaddingZeros = 512;

std::string across_block_end(const std::string &text, std::size_t before) {
  std::string input(kReadBlock - before, ' ');
  input[0] = '7';
  input.replace(2, kPaddingZeros, kPaddingZeros, '0');
  return input + text;
}

// Tokens that end, or break off, right at the end of a block of the input
// or a few bytes either side of it: the program's scanning loops hand over
// to the next block there.
TEST(Differential, AgreesWithModelAcrossBlockEnds) {
  const std::vector<std::string> tokens = {
      "-0000123", "-2147483648", "2147483648", "+00000000000000001", "-x",
      "99999999999999999999999", "12ab", "+", "0000000000000000000000000000000",
      // Zeros after the first digit count, in the next block too.
      "100", "10000", "1000000000000"};
  for (const std::string &token : tokens) {
    for (std::size_t before = 0; before <= token.size() + 1; ++before) {
      const std::string input = across_block_end(token + "\n5", before);
      SCOPED_TRACE(token + " with " + std::to_string(before) +
                   " bytes before the block's end");
      expect_as_model(input);
    }
  }
}

TEST(Differential, AgreesWithModelOnRandomInputs) {
  std::mt19937 random(kSeed);
  for (int i = 0; i < kInputs; ++i) {
    std::string input;
    do {
      input = draw_input(random);
    } while (model(input).longest_row > kLongestRow);
    SCOPED_TRACE("input " + std::to_string(i) + ": '" +
                 shown(input, input.size()) + "'");
    expect_as_model(input);
    // The first input that disagrees is enough to tell the fault.
    if (HasFailure()) {
      return;
    }
  }
}

// A place in the input where the grammar tells bytes apart: the input is
// `before`, the byte, then `after`, and each kind of byte gets a verdict of
// its own there. Where a token may start, a digit or a sign begins a number,
// whitespace is skipped, and any other byte begins a bad token, shown in the
// message as it is or escaped. Between digits, a digit joins the number and
// any other byte ends it. After a sign, only a digit goes on with the
// number. After whitespace, the line feed before puts a message on line 2,
// and the bad token at the end tells whether the byte counted as a line.
struct Place {
  const char *name;
  std::string before;
  std::string after;
};

const Place kPlaces[] = {
    {"InputStart", "", "5 6"},     {"AfterWhitespace", "\n4 ", "5 y"},
    {"BetweenDigits", "1", "2 6"}, {"AfterPlus", "+", "2"},
    {"AfterMinus", "-", "2"},
};

// Names the place in a failure, where GoogleTest would show its bytes.
void PrintTo(const Place &place, std::ostream *os) { *os << place.name; }

class EveryByte : public ::testing::TestWithParam<Place> {};

TEST_P(EveryByte, AgreesWithModel) {
  const Place &place = GetParam();
  for (unsigned byte = 0; byte <= 0xff; ++byte) {
    const std::string input =
        place.before + static_cast<char>(byte) + place.after;
    SCOPED_TRACE(std::string("byte 0x") + kHex[byte / 16] + kHex[byte % 16] +
                 ": '" + shown(input, input.size()) + "'");
    expect_as_model(input);
  }
}

INSTANTIATE_TEST_SUITE_P(Differential, EveryByte, ::testing::ValuesIn(kPlaces),
                         [](const ::testing::TestParamInfo<Place> &info) {
                           return std::string(info.param.name);
                         });

} // namespace
} // namespace xrows_test
