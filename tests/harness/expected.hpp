// SPDX-License-Identifier: MIT
// What the program must give, spelled out again here so that a change in the
// program shows up as a failing case: its fixed names and messages, the
// shown form of a bad token and the rows of counts; and the block sizes the
// cases about a block's end are built around, which come from main.cpp
// itself. Every case needs it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace xrows_test {

constexpr std::size_t kMiB = std::size_t{1} << 20;

inline const std::string kInput = "dataIn.txt";
inline const std::string kOutput = "dataOut.txt";
inline const std::string kDone =
    "Please check the file called 'dataOut.txt' for content.\n";
inline const std::string kCannotOpenInput = "Could not open input file\n";
inline const std::string kCannotOpenOutput = "Could not open output file\n";
inline const std::string kCannotReadInput = "Could not read input file\n";
inline const std::string kCannotWriteOutput = "Could not write output file\n";

// The six whitespace bytes that separate numbers.
inline const std::string kWhitespace = " \t\n\v\f\r";

// How a bad token is shown in the message of a stop: its first 20 bytes
// (or the first limit), each outside printable ASCII, and the backslash and
// the quote, as \xHH, then "..." when it is longer.
std::string shown(const std::string &token, std::size_t limit = 20);

// The messages of a stop at a bad token, which is shown as given.
std::string not_whole_number(const std::string &shown_token, long long line);
std::string out_of_range(const std::string &shown_token, long long line);

// The block sizes of the program, which the build reads from main.cpp
// (tools/block_sizes.cmake) and gives the suite as definitions;
// Harness.BlockSizesAreThoseTheSuiteWasBuiltFor fails when the program under
// test uses others. The longest row the program writes in one call, with its
// line feed:
constexpr long long kRowBlock = XROWS_ROW_BLOCK;
// How much of the input the program reads in one call.
constexpr std::size_t kReadBlock = XROWS_READ_BLOCK;

// One row of each kind: empty, short, long but within one write (200,000
// x, which makes the program fill in more of its row block), and the two
// lengths on either side of the row block's end: kRowBlock, the longest
// that leaves in one call, and kRowBlock + 1, which takes two.
inline const std::vector<long long> kRowsOfEachKind = {
    3, 0, 200000, 5, kRowBlock, kRowBlock + 1, 7};

// The rows the program must write for these counts.
std::string rows(const std::vector<long long> &counts);

// An input of these counts, one per line.
std::string input_for(const std::vector<long long> &counts);

// What an earlier run left in dataOut.txt: lines of o, more than size bytes
// of them, so that any of it left behind after rows of that size shows.
std::string earlier_output(std::size_t size);

} // namespace xrows_test
