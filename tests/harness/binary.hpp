// SPDX-License-Identifier: MIT
// Which program the suite tests and how it is started: the binary and the
// short-writes library built with the suite or chosen in the environment,
// the words that start a program of another machine, and whether the
// program carries a sanitizer's runtime. The supervisor checks the choice
// before any case runs.
#pragma once

#include <string>
#include <vector>

namespace xrows_test {

// The binary under test: XROWS_BINARY from the environment when set (to test
// an installed copy), otherwise the one this suite was built with.
std::string program_path();

// The library that cuts the program's writes short, to be preloaded into
// it: XROWS_SHORT_WRITES from the environment when set (one built for the
// same machine as XROWS_BINARY), otherwise the one built with this suite.
std::string short_writes_path();

// Why XROWS_BINARY or XROWS_SHORT_WRITES cannot be used, or empty when
// both can: a relative path, since under CTest the cases run in the build's
// tests directory, not where the command was typed, and a path to what is
// missing, not a regular file, or cannot be run (the binary) or read (the
// library).
std::string settings_problem();

// Whether the program under test carries a sanitizer's runtime, which
// catches SIGBUS, SIGFPE and SIGSEGV to report them as faults, and makes
// every run cost several times what it does without: its symbols name the
// runtime's entry points.
bool program_is_sanitized();

// The words that start a program built for another machine, such as
// "qemu-s390x -L /usr/s390x-linux-gnu": XROWS_LAUNCHER from the environment,
// split at spaces. None for a program of this machine.
std::vector<std::string> launcher_words();

} // namespace xrows_test
