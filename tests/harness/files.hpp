// SPDX-License-Identifier: MIT
// Files for a case: a fresh directory in the run's TMPDIR, removed when the
// case ends, reading and writing whole files, comparing bytes without
// dumping them, and dataOut.txt placed new or old. Every case that runs the
// program needs it.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace xrows_test {

// A fresh directory in TMPDIR, removed with everything in it when the case
// ends.
class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  const std::string &path() const { return path_; }
  std::string operator/(const std::string &name) const {
    return path_ + "/" + name;
  }

private:
  std::string path_;
};

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &bytes);
bool file_exists(const std::string &path);

// Whether actual, the bytes read from what, are expected. A failure names
// what, gives both sizes and the first offset where they differ, and never
// the bytes: a wrong program may write gigabytes.
::testing::AssertionResult same_bytes(const std::string &what,
                                      const std::string &actual,
                                      const std::string &expected);

// Whether the file at path holds exactly expected, told as same_bytes tells.
::testing::AssertionResult file_holds(const std::string &path,
                                      const std::string &expected);

// What stands at dataOut.txt when a run begins: nothing, which the program
// creates, an old file from an earlier run, which it opens another way and
// empties, or what the case has made there itself.
enum class Start { kNoOutput, kOldOutput, kAsArranged };

// Both ways the program finds dataOut.txt in an ordinary run.
inline constexpr Start kBothStarts[] = {Start::kNoOutput, Start::kOldOutput};

// "new dataOut.txt", "old dataOut.txt" or "dataOut.txt as arranged", to
// label a case's turn with.
const char *start_name(Start start);

// Puts dataOut.txt in dir as start says: removes any there for a new one,
// writes old there for an old one, and leaves it be as arranged.
void place_output(const TempDir &dir, Start start, const std::string &old);

} // namespace xrows_test
