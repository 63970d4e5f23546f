// SPDX-License-Identifier: MIT
// The run's TMPDIR: a directory of this run's in the TMPDIR the test binary
// was given, where the cases make theirs, and the shared TMPDIR beside it.
// The supervisor makes and removes it, TempDir makes the cases' directories
// in it, and room reserves space in the shared one.
#pragma once

#include <string>

namespace xrows_test {

// TMPDIR, or /tmp where it is unset or empty: once the run's directory is
// made, that directory, where the cases make theirs.
std::string temporary_directory();

// The directory the test binary was given as TMPDIR, shared with other
// runs. The cases' own TMPDIR is a directory of this run's in it, which the
// test binary removes when it ends, however it is ended but by SIGKILL.
std::string shared_temporary_directory();

// Makes this run's directory in TMPDIR, reachable by the unprivileged user,
// and points TMPDIR at it; empty, with the reason on standard error, when it
// cannot be made.
std::string make_run_directory();

// Removes a directory with everything in it, as far as it can.
void remove_tree(const std::string &path);

} // namespace xrows_test
