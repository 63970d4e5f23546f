// SPDX-License-Identifier: MIT
// The status with which the helpers that start a program for the suite and
// the benchmark, tests/confine.cpp and tools/peak_rss.cpp, say that they
// could not set it up or start it. The harness tells it from the program's
// own statuses by confine's reason on standard error, which goes with it.
#pragma once

constexpr int kCannotRun = 125;

// Every reason tests/confine.cpp gives on standard error begins with this;
// the reason for a program it could not start at all goes on with
// kConfineExec, the program's name and why.
constexpr const char *kConfineReason = "confine: ";
constexpr const char *kConfineExec = "exec ";
