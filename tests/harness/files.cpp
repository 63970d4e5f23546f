// SPDX-License-Identifier: MIT
#include "files.hpp"

#include "expected.hpp"
#include "tmpdir.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace xrows_test {

// Gives a case its own temporary directory, and writes, reads and compares files as raw bytes. A
// failed open, write or removal is recorded with GoogleTest without throwing here, while
// comparisons return an AssertionResult for the caller to judge. place_output builds on these
// helpers to bring dataOut.txt to a chosen starting state.
TempDir::TempDir() {
  std::string pattern = temporary_directory() + "/xrows-test.XXXXXX";
  // mkdtemp replaces the X's in place, so pattern then holds the real path.
  if (mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
  }
  path_ = pattern;
}

TempDir::~TempDir() { remove_tree(path_); }

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  // EXPECT does not return: a file that cannot be opened gives a recorded failure and an empty
  // string.
  EXPECT_TRUE(in.is_open()) << "cannot open " << path;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void write_file(const std::string &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closed before the check, so that a failure to flush the last buffered bytes shows too.
  out.close();
  ASSERT_TRUE(out.good()) << "cannot write " << path;
}

bool file_exists(const std::string &path) {
  struct stat status {};
  // lstat does not follow links, so a dangling symbolic link counts as existing.
  return lstat(path.c_str(), &status) == 0;
}

::testing::AssertionResult same_bytes(const std::string &what,
                                      const std::string &actual,
                                      const std::string &expected) {
  if (actual == expected) {
    return ::testing::AssertionSuccess();
  }
  // With both ends given, the search stops at the shorter string's end: "abc" against "abcd"
  // differs at offset 3.
  const auto differ = std::mismatch(actual.begin(), actual.end(),
                                    expected.begin(), expected.end());
  return ::testing::AssertionFailure()
         << what << " holds " << actual.size() << " bytes where "
         << expected.size() << " are expected; they first differ at offset "
         << (differ.first - actual.begin());
}

::testing::AssertionResult file_holds(const std::string &path,
                                      const std::string &expected) {
  return same_bytes(path, read_file(path), expected);
}

const char *start_name(Start start) {
  switch (start) {
  case Start::kNoOutput:
    return "new dataOut.txt";
  case Start::kOldOutput:
    return "old dataOut.txt";
  case Start::kAsArranged:
    break;
  }
  return "dataOut.txt as arranged";
}

void place_output(const TempDir &dir, Start start, const std::string &old) {
  // kAsArranged matches neither branch, so whatever is there stays.
  if (start == Start::kOldOutput) {
    write_file(dir / kOutput, old);
  } else if (start == Start::kNoOutput && file_exists(dir / kOutput)) {
    EXPECT_EQ(std::remove((dir / kOutput).c_str()), 0) << dir / kOutput;
  }
}

} // namespace xrows_test
