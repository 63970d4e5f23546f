// SPDX-License-Identifier: MIT
// What the program makes of the text in dataIn.txt: the rows it writes, the
// line it prints and its exit status, compared byte for byte.
#include "harness/expected.hpp"
#include "harness/files.hpp"
#include "harness/room.hpp"
#include "harness/run.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace xrows_test {
namespace {

struct Case {
  const char *name;
  std::string input;
  std::string output;
  std::string out;
  int status;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

constexpr std::size_t kMegabyte = std::size_t{1000} * 1000;
// The program writes long rows a block at a time; these sit on either side
// of where one block ends.
constexpr long long kBlock = kRowBlock;

const std::vector<Case> kCases = {
    // Layout of the input does not matter, only the tokens.
    {"OneLine", "3 0 -2 5", rows({3, 0, 0, 5}), kDone, 0},
    {"OnePerLine", "3\n0\n-2\n5\n", rows({3, 0, 0, 5}), kDone, 0},
    {"NoFinalLineFeed", "3\n0\n-2\n5", rows({3, 0, 0, 5}), kDone, 0},
    {"CarriageReturns", "3\r\n0\r\n-2\r\n5\r\n", rows({3, 0, 0, 5}), kDone, 0},
    {"AllSixWhitespaceBytes", " \t3\v\f0\r\n-2  \t\t5\f", rows({3, 0, 0, 5}),
     kDone, 0},
    {"PlusSignAndLeadingZeros", "+4 007 -0 +000", rows({4, 7, 0, 0}), kDone, 0},
    {"EmptyInput", "", "", kDone, 0},
    {"WhitespaceOnly", " \t\n\v\f\r\n", "", kDone, 0},
    {"Zero", "0", "\n", kDone, 0},
    {"SmallestCount", "-2147483648", "\n", kDone, 0},
    {"SmallestCountWithLeadingZeros", "-000000000000002147483648", "\n", kDone,
     0},
    {"LongZeroRun", std::string(3 * kMegabyte, '0') + "7", rows({7}), kDone, 0},
    // Zeros that start in the last bytes of one block and fill the next:
    // only the first bytes of the token are kept, however far it goes on.
    {"ZeroRunFromBlockEndPastNextBlock",
     std::string(kReadBlock - 10, ' ') + std::string(2 * kReadBlock, '0') + "5",
     rows({5}), kDone, 0},
    {"ZeroRunFromBlockEndOutOfRange",
     std::string(kReadBlock - 10, ' ') + std::string(2 * kReadBlock, '0') +
         "99999999999",
     "", out_of_range("00000000000000000000...", 1), 1},
    {"SignStartsNextToken", "1-2+3", rows({1, 0, 3}), kDone, 0},
    {"RowFillsBlockExactly", std::to_string(kBlock), rows({kBlock}), kDone, 0},
    {"RowOneOverBlock", std::to_string(kBlock + 1), rows({kBlock + 1}), kDone,
     0},
    {"RowOfSeveralBlocks", "2 " + std::to_string(3 * kBlock + 17) + " 1",
     rows({2, 3 * kBlock + 17, 1}), kDone, 0},

    // A read that yields no count stops the conversion there; the rows
    // before it stay.
    {"LettersAfterDigits", "12abc", rows({12}), not_whole_number("abc", 1), 1},
    {"LoneSignAtEnd", "3 -", rows({3}), not_whole_number("-", 1), 1},
    {"SignAfterDigitsAtEnd", "5-", rows({5}), not_whole_number("-", 1), 1},
    {"SignThenSpace", "- 3", "", not_whole_number("-", 1), 1},
    {"DoubleSign", "+-3", "", not_whole_number("+-3", 1), 1},
    {"DecimalPoint", "1.5", rows({1}), not_whole_number(".5", 1), 1},
    {"HexPrefix", "0x10", rows({0}), not_whole_number("x10", 1), 1},
    {"TokenShownUpToWhitespace", "1 abc def", rows({1}),
     not_whole_number("abc", 1), 1},
    {"LineCountsLineFeeds", "1\n2\n\n  x\n5", rows({1, 2}),
     not_whole_number("x", 4), 1},
    {"LineNumberOfSeveralDigits", std::string(11, '\n') + "7\n-", rows({7}),
     not_whole_number("-", 13), 1},
    {"LineNumberInThousands", std::string(123456, '\n') + "x", "",
     not_whole_number("x", 123457), 1},
    {"CarriageReturnsDoNotCountAsLines", "1\r\n2\r\r\nz", rows({1, 2}),
     not_whole_number("z", 3), 1},
    {"TwentyBytesShownWhole", "abcdefghijklmnopqrst", "",
     not_whole_number("abcdefghijklmnopqrst", 1), 1},
    {"LongerTokenCut", "abcdefghijklmnopqrstu", "",
     not_whole_number("abcdefghijklmnopqrst...", 1), 1},
    {"ControlBytesEscaped", "7 \x01\x1b[2J\x7f\x80\xff", rows({7}),
     not_whole_number("\\x01\\x1b[2J\\x7f\\x80\\xff", 1), 1},
    // Printable ASCII is shown as it is, from ! to ~, but for the backslash
    // and the quote, which would make the message ambiguous.
    {"ShownByteEdges", "\x1f!~\x7f", "", not_whole_number("\\x1f!~\\x7f", 1),
     1},
    {"BackslashAndQuoteEscaped", "a\\'b\"", "",
     not_whole_number("a\\x5c\\x27b\"", 1), 1},
    {"NulEscaped", std::string("5\0009", 3), rows({5}),
     not_whole_number("\\x00"
                      "9",
                      1),
     1},
    // A 0 byte is the same byte as the one that stands after the block: in
    // an input that goes on past the first block, only its place tells them
    // apart. The 7 comes after a space in the second block, or opens it.
    {"NulAfterDigitsInsideBlock",
     std::string("5\0", 2) + std::string(kReadBlock - 2, ' ') + " 7\n",
     rows({5}), not_whole_number("\\x00", 1), 1},
    {"NulAfterDigitsBeforeNumberOpeningNextBlock",
     std::string("5\0", 2) + std::string(kReadBlock - 2, ' ') + "7\n",
     rows({5}), not_whole_number("\\x00", 1), 1},
    {"EscapesCountOneByteEach", std::string(25, '\x02'), "",
     not_whole_number(shown(std::string(25, '\x02')), 1), 1},
    {"LargestPlusOne", "2147483648", "", out_of_range("2147483648", 1), 1},
    {"SmallestMinusOne", "1\n-2147483649", rows({1}),
     out_of_range("-2147483649", 2), 1},
    // 2^64 would wrap a 64-bit magnitude to 0.
    {"TwoToThe64", "18446744073709551616", "",
     out_of_range("18446744073709551616", 1), 1},
    {"OutOfRangeShownToWhitespace", "99999999999abc 1", "",
     out_of_range("99999999999abc", 1), 1},
    {"LongDigitRun", "4\n" + std::string(3 * kMegabyte, '9'), rows({4}),
     out_of_range("99999999999999999999...", 2), 1},
};

class Conversion : public ::testing::TestWithParam<Case> {};

TEST_P(Conversion, WritesRowsAndReports) {
  const Case &c = GetParam();
  const RoomFor room(c.input.size() + c.output.size());
  if (!room.held()) {
    return;
  }
  TempDir dir;
  write_file(dir / kInput, c.input);
  const Outcome got = run(dir.path());
  EXPECT_TRUE(ended_with(got, c.status, c.out));
  EXPECT_TRUE(file_holds(dir / kOutput, c.output));
}

INSTANTIATE_TEST_SUITE_P(Table, Conversion, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return info.param.name; });

// An existing dataOut.txt is emptied before anything is read, whatever the
// input turns out to hold.
TEST(Conversion, EmptiesExistingOutput) {
  for (const std::string input : {"", "  \n", "bad"}) {
    SCOPED_TRACE("input: " + input);
    TempDir dir;
    write_file(dir / kInput, input);
    write_file(dir / kOutput, "old content\nold content\n");
    run(dir.path());
    EXPECT_TRUE(file_holds(dir / kOutput, ""));
  }
}

} // namespace
} // namespace xrows_test
