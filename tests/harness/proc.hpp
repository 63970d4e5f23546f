// SPDX-License-Identifier: MIT
// What /proc tells of a running process, for a case that looks at the
// program while it waits (its state, its controlling terminal) and for the
// supervisor that ends what the cases started.
#pragma once

#include <sys/types.h>

#include <string>

namespace xrows_test {

// The first fields of /proc/PID/stat. found is false when the process is
// gone, or its stat cannot be read.
struct ProcessStat {
  bool found = false;
  std::string command; // the name of its program, without the parentheses
  char state = '?';    // R, S, T, Z...
  pid_t parent = 0;
  pid_t group = 0;
  pid_t session = 0;
  long terminal = -1; // the controlling terminal's device number, 0 for none
};

ProcessStat process_stat(pid_t pid);

} // namespace xrows_test
