// SPDX-License-Identifier: MIT
#include "expected.hpp"

namespace xrows_test {

namespace {

std::string stop_message(const std::string &shown_token, long long line,
                         const char *verdict) {
  return "Could not read input file: '" + shown_token + "' on line " +
         std::to_string(line) + " " + verdict + "\n";
}

} // namespace

std::string shown(const std::string &token, std::size_t limit) {
  constexpr const char *kHex = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < token.size() && i < limit; ++i) {
    // Where char is signed, a byte such as 0xe9 would be negative and index kHex out of bounds
    // below.
    const auto byte = static_cast<unsigned char>(token[i]);
    if (byte > ' ' && byte < 0x7f && byte != '\\' && byte != '\'') {
      text += static_cast<char>(byte);
    } else {
      // Always two digits, the high one first: a tab, 9, becomes \x09.
      text += {'\\', 'x', kHex[byte / 16], kHex[byte % 16]};
    }
  }
  // The limit counts bytes of the token, not of the text: 20 tabs give 80 characters and no dots,
  // 21 give the same 80 and then the dots.
  return token.size() > limit ? text + "..." : text;
}

std::string not_whole_number(const std::string &shown_token, long long line) {
  return stop_message(shown_token, line, "is not a whole number");
}

std::string out_of_range(const std::string &shown_token, long long line) {
  return stop_message(shown_token, line, "is out of range");
}

std::string rows(const std::vector<long long> &counts) {
  std::string text;
  for (const long long count : counts) {
    // Zero or less leaves just the line feed; a negative count cast unchecked would ask for a huge
    // row.
    text.append(count > 0 ? static_cast<std::size_t>(count) : 0, 'x');
    text.push_back('\n');
  }
  return text;
}

std::string input_for(const std::vector<long long> &counts) {
  std::string input;
  for (const long long count : counts) {
    input += std::to_string(count) + "\n";
  }
  return input;
}

std::string earlier_output(std::size_t size) {
  constexpr std::size_t kLine = 64;
  std::string lines;
  lines.reserve(size + kLine);
  // Stops at the first whole line past size, so at most kLine bytes over: size 64 gives 128, which
  // the reserve covers.
  while (lines.size() <= size) {
    lines += std::string(kLine - 1, 'o') + "\n";
  }
  return lines;
}

} // namespace xrows_test
