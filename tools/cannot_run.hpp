// SPDX-License-Identifier: MIT
// The status with which the helpers that start a program for the suite and
// the benchmark, tests/confine.cpp and tools/peak_rss.cpp, say that they
// could not set it up or start it. xrows itself exits 0 or 1, so the status
// is never one of its own.
//
// confine also says why on standard error, which goes with the program's:
// the harness takes a 125 that begins "confine: exec " for a program that
// never started (Child::finish), and in a case run as another user
// (run_as_unprivileged_user) a 125 that begins "confine" for a user that
// cannot run the program here, which skips the case. peak_rss says nothing,
// so nothing tells its 125 apart: it reaches the case as the program's
// status and fails it, as any status the program must not give does, and
// the benchmark stops on it as on any failed run of xrows or a floor.
#pragma once

constexpr int kCannotRun = 125;

// Every reason tests/confine.cpp gives on standard error begins with this;
// the reason for a program it could not start at all goes on with
// kConfineExec, the program's name and why.
constexpr const char *kConfineReason = "confine: ";
constexpr const char *kConfineExec = "exec ";
