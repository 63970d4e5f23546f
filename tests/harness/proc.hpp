// SPDX-License-Identifier: MIT
// What /proc tells of a running process, for a case that looks at the
// program while it waits (its state, its controlling terminal, its signals,
// the system call it waits in) and for the supervisor that ends what the
// cases started.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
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

// The signals a process ignores and those it has a handler for, from
// SigIgn and SigCgt in /proc/PID/status: signal N is bit N - 1. found is
// false when they cannot be read.
struct SignalDispositions {
  bool found = false;
  std::uint64_t ignored = 0;
  std::uint64_t caught = 0;
};

SignalDispositions signal_dispositions(pid_t pid);

// The system call a process is blocked in, from /proc/PID/syscall, by the
// number of this machine's kernel. blocked is false while it runs, outside
// a system call, or when it is gone.
struct BlockedCall {
  bool blocked = false;
  long number = -1;
  std::array<std::uint64_t, 6> arguments{};
};

BlockedCall blocked_call(pid_t pid);

// The string at an address of the process's memory, up to its NUL, as a
// path argument of a system call points at one: from /proc/PID/mem, which
// needs the right to trace the process. Empty when it cannot be read.
std::string string_at(pid_t pid, std::uint64_t address);

} // namespace xrows_test
