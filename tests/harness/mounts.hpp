// SPDX-License-Identifier: MIT
// Private mounts, for a case that needs file systems of its own (two
// tmpfs, say): its steps run in a child of the test process that has them,
// and hand back what they saw through a pipe.
#pragma once

#include "deadline.hpp"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace xrows_test {

// What the steps run with private mounts gave back: empty, with the reason
// in problem, when the mounts cannot be made here.
struct MountedRun {
  std::string problem;
  std::vector<std::string> fields;
};

// Runs the steps in a child of the test process, in a mount namespace of
// its own with a small tmpfs mounted on each of the given directories. Root
// needs nothing more. An ordinary user gets the mount namespace inside a
// user namespace, where it keeps its own user and group; where the kernel
// gives an ordinary user none, problem says so. The programs the steps
// start share the mounts, nothing outside sees them, and they end with the
// child. What the steps return, such as a run's outcome and the files it
// left, comes back for the case to check: what the steps record in
// GoogleTest stays in the child, which prints it, and a failure among it
// fails the case. The child is killed when the test binary ends, or when
// it has not handed everything back within time_allowed, which covers a
// run of the program and as much again for the set-up around it.
MountedRun
run_with_private_mounts(const std::vector<std::string> &points,
                        const std::function<std::vector<std::string>()> &steps,
                        std::chrono::seconds time_allowed = 2 * kTimeAllowed);

} // namespace xrows_test
