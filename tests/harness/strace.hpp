// SPDX-License-Identifier: MIT
// The program's system calls on its two files and the console, as strace
// records them, for cases about how it reads and writes rather than what.
#pragma once

#include "run.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace xrows_test {

// Which of the program's files a call worked on.
enum class File { kOther, kInput, kOutput, kStdout, kNullDevice };

struct Call {
  // The call's 64-bit name (openat, read, newfstatat...); syscall is the name
  // strace gave, which for a 32-bit program may be another (statx,
  // ftruncate64...).
  std::string name;
  std::string syscall;
  File file = File::kOther;
  int fd = -1;           // for openat, the descriptor it gave
  long long asked = 0;   // the byte count passed to read or write
  long long result = 0;  // what the call returned, -1 on an error
  std::string arguments; // as strace shows them, after the first
};

struct Trace {
  int input_fd = -1;
  int output_fd = -1;
  std::vector<Call> calls; // in the order they were made

  std::vector<Call> on(const std::string &name, File file) const;
  // Where the first call of that name on file stands in calls; -1 when none.
  long first(const std::string &name, File file) const;
  // Whether a call of that name on file succeeded.
  bool succeeded(const std::string &name, File file) const;
  // Which call of its traced name, counting from 1 over every file, the k-th
  // one of that name on file was: strace's inject=...:when= counts this way.
  // 0 when none.
  long ordinal(const std::string &name, File file, std::size_t k) const;
  // The name strace gave the k-th call of that 64-bit name on file, for an
  // injection: under an emulator, the emulator's own calls of that name may
  // come first and have another.
  std::string traced_name(const std::string &name, File file,
                          std::size_t k) const;
};

// Why strace cannot be used here: it is not installed, cannot be started
// (at a limit on processes, say), or cannot trace; empty where it can.
std::string strace_problem();

// The fixture of cases that watch the program under strace, built on Base
// (::testing::Test, or TestWithParam for a table): each is skipped, with
// the reason, where strace cannot run.
template <typename Base = ::testing::Test> class UnderStrace : public Base {
protected:
  void SetUp() override {
    const std::string problem = strace_problem();
    if (!problem.empty()) {
      GTEST_SKIP() << problem;
    }
  }
};

// A launch that runs the program under strace, writing its record to log;
// more_options (fault injection, say) go before the program.
Launch traced(const std::string &log,
              const std::vector<std::string> &more_options = {});

Trace read_trace(const std::string &log);

} // namespace xrows_test
