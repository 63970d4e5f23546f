// SPDX-License-Identifier: MIT
// A small model of the input grammar: what the program must write, print
// and end with for an input. It is built on regular expressions and string
// comparison, so that it shares no parsing code or arithmetic with the
// program. The differential cases hold the program to it, and so does the
// fuzzer's judge (fuzz/judge.cpp), so that both judge by one model.
#pragma once

#include <cstddef>
#include <string>

namespace xrows_test {

// The model gives up on an input at its first row longer than this, before
// building it; the differential cases draw such inputs again, to keep the
// run short.
constexpr std::size_t kLongestRow = 100000;

// The model's verdict: the rows of dataOut.txt, standard output and the
// exit status, and the longest row it met, which is the one it gave up at
// when that is longer than kLongestRow. Then output holds only the rows
// before it, and out and status say nothing.
struct Expected {
  std::string output;
  std::string out;
  int status = 0;
  std::size_t longest_row = 0;
};

Expected model(const std::string &input);

} // namespace xrows_test
