// SPDX-License-Identifier: MIT
// The harness itself, where a fault of its own would let a case pass that
// did not run.
#include "harness.hpp"

#include <gtest/gtest.h>

#include <string>

namespace xrows_test {
namespace {

// A program that cannot be started is no run: its outcome has neither an
// exit status nor a signal, and finishing it waits for nothing, so that a
// child still running is not reaped in its place.
TEST(Harness, ProgramThatCannotStartIsNoRun) {
  TempDir dir;
  Child running(dir.path(), tool("sleep", {"1"}));
  Child missing(dir.path(), tool("xrows-test-no-such-program"),
                Child::IfMissing::kTell);
  const Outcome never = missing.finish();
  EXPECT_EQ(never.status, kNotRun);
  EXPECT_EQ(never.signal, kNotRun);
  EXPECT_NE(never.err.find("xrows-test-no-such-program"), std::string::npos)
      << never.err;
  const Outcome slept = running.finish();
  EXPECT_EQ(slept.status, 0);
  EXPECT_EQ(slept.signal, 0);
  EXPECT_FALSE(tool_runs(tool("xrows-test-no-such-program")));
}

} // namespace
} // namespace xrows_test
