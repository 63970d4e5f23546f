// SPDX-License-Identifier: MIT
// A program caught while it waits: the system call it is blocked in and the
// file that call is on, the signals it blocks meanwhile, and a terminal for
// it to wait on. A case that sends a signal into a wait, or makes a call
// fail by what happens while the program waits in it, needs it.
#pragma once

#include "common.hpp"

#include <sys/types.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace xrows_test {

// The calls a program may wait in: an open, a read, a write.
enum class WaitIn { kOpen, kRead, kWrite };

// What descriptor fd of the process stands for, as /proc/PID/fd shows it: a
// path, or "pipe:[N]" for a pipe. Empty when it cannot be read.
std::string descriptor_target(pid_t pid, int fd);

// Whether the process comes to wait, asleep, in that call on what target
// names: for an open, the path it was given; for a read or a write, what
// its descriptor stands for, as descriptor_target tells it. Looked at every
// millisecond for up to kTimeAllowed; false at once when the process ends.
::testing::AssertionResult waits_in(pid_t pid, WaitIn call,
                                    const std::string &target);

// The signals the process blocks, from SigBlk in /proc/PID/status: signal N
// is bit N - 1. found is false when it cannot be read.
struct BlockedSignals {
  bool found = false;
  std::uint64_t mask = 0;
};

BlockedSignals blocked_signals(pid_t pid);

// A pseudo-terminal, its master for the case to type into and read from.
// The case holds the slave side open to its end, since a master with no
// open slave reads as an error. The slave has no echo and no translation
// of line ends, so that the master sees exactly the rows.
struct Terminal {
  Terminal();

  bool opened() const { return master.get() >= 0 && slave.get() >= 0; }

  // Reads from the master until want has come, or the time a run may take
  // has passed.
  std::string shown(const std::string &want) const;

  bool type(const std::string &text) const;

  // Closing the master hangs the terminal up: a read that waits on the
  // slave then fails with EIO.
  void hang_up() { master.close_now(); }

  Descriptor master;
  std::string path; // of the slave side
  Descriptor slave;
};

} // namespace xrows_test
