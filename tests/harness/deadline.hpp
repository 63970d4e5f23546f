// SPDX-License-Identifier: MIT
// How long the suite waits on the program: the time a run is allowed, and
// reading a descriptor within a deadline. Every part that waits on the
// program, and a case that reads what the program writes while it runs,
// needs it.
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

// Reads what has come on a descriptor, such as a FIFO from open_fifo, waiting
// for it no longer than until the deadline. 0 at the end, -1 on an error or
// when the deadline has passed.
ssize_t read_by(int fd, char *bytes, std::size_t size,
                std::chrono::steady_clock::time_point deadline);

} // namespace xrows_test
