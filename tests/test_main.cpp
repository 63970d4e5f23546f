// SPDX-License-Identifier: MIT
// The test binary's entry: the rules that hold for the whole test process,
// then GoogleTest.
#include "harness.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <iostream>
#include <string>

int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // A listing of the cases runs none, so it needs no program to test.
  if (!GTEST_FLAG_GET(list_tests)) {
    const std::string problem = xrows_test::settings_problem();
    if (!problem.empty()) {
      std::cerr << problem << "\n";
      return 1;
    }
  }
  // A reader of a pipe or FIFO that leaves makes the case's write into it
  // fail with EPIPE, and so fail the case, instead of ending the test binary
  // by SIGPIPE. The programs the cases start get the default action back.
  if (std::signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
    std::cerr << "cannot ignore SIGPIPE\n";
    return 1;
  }
  return RUN_ALL_TESTS();
}
