// SPDX-License-Identifier: MIT
// How long the suite waits on the program: the time a run is allowed, a
// deadline that counts only the time in which the run could go on, and
// reading a descriptor by one. Every part that waits on the program, and a
// case that waits on it itself, needs it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>

namespace xrows_test {

// How long one run of the program may take before it is killed and the case
// fails. The slowest correct run of an ordinary case took 0.3 s, natively,
// under the sanitizers and under qemu-user alike: the margin is wide, and a
// program that hangs still fails the whole suite within minutes.
constexpr std::chrono::seconds kTimeAllowed{10};
// The same for the few runs that take seconds: the longest row through a
// FIFO (3.3 s at most) or into a file (1 s), and 2^32 line feeds through a
// FIFO (4 s natively alone; beside the rest of the suite 16 s natively,
// 32 s under qemu-s390x, 40 s under qemu-arm, 66 s under the sanitizers).
// The allowance is over four times the slowest, for a machine of two cores
// running the suite's cases side by side.
constexpr std::chrono::seconds kTimeForLongRuns{300};

// The time allowed for a wait, counted only while this process runs. A run
// stopped as a whole (Ctrl-Z, then fg, or SIGSTOP and SIGCONT to its
// process group) gets the verdict it would have had unstopped: the time it
// stood still is not counted, though the steady clock runs on through it.
// No clock leaves out a stop (the monotonic ones count it, and this
// process's own CPU time also leaves out the sleeps it waits in), so a stop
// is told by the SIGCONT that ends it, which this process counts: every
// look at the deadline adds the time since the last look, but not when a
// SIGCONT came in between. The waits between looks last no longer than
// step(), so a stop costs the wait at most that much of its time.
class Deadline {
public:
  explicit Deadline(std::chrono::milliseconds allowed);

  // Whether the time allowed has been counted out.
  bool passed();
  // The time still allowed, which may be more than one wait may take.
  std::chrono::milliseconds left();
  // How long the next wait may take: what is left, but no more than a
  // short step, so that a stop is soon told.
  std::chrono::milliseconds step();

private:
  void look();

  std::chrono::steady_clock::duration allowed_;
  std::chrono::steady_clock::duration counted_{};
  std::chrono::steady_clock::time_point last_;
  unsigned long continued_;
};

// Reads what has come on a descriptor, such as a FIFO from open_fifo, waiting
// for it no longer than until the deadline. 0 at the end, -1 on an error or
// when the deadline has passed.
ssize_t read_by(int fd, char *bytes, std::size_t size, Deadline &deadline);

} // namespace xrows_test
