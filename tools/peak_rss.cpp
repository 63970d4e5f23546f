// SPDX-License-Identifier: MIT
// peak_rss REPORT PROGRAM [ARG...]: runs PROGRAM, looked up in PATH when
// its name has no slash, as an emulator's has, and writes its peak
// resident memory in KiB to the file REPORT, then exits as PROGRAM did.
//
// The test suite is a large process; a program started straight from it
// would have the suite's memory counted in its own peak. Started from this
// small process instead, it is measured alone. PROGRAM is killed when this
// process ends, as this one is when the test binary ends.
//
// The memory case of the suite and bench/run both measure through it, and
// either build makes it, so it stands in tools/ beside what they share
// rather than among the helpers of one of them.
#include "cannot_run.hpp"

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

int main(int argc, char **argv) {
  constexpr int kSignalBase = 128;
  if (argc < 3) {
    return kCannotRun;
  }
  const pid_t self = getpid();
  const pid_t child = fork();
  if (child < 0) {
    return kCannotRun;
  }
  if (child == 0) {
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != self) {
      _exit(kCannotRun);
    }
    execvp(argv[2], argv + 2);
    _exit(kCannotRun);
  }
  int status = 0;
  struct rusage usage {};
  if (wait4(child, &status, 0, &usage) != child) {
    return kCannotRun;
  }
  std::FILE *report = std::fopen(argv[1], "w");
  if (report == nullptr || std::fprintf(report, "%ld\n", usage.ru_maxrss) < 0 ||
      std::fclose(report) != 0) {
    return kCannotRun;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status)
                           : kSignalBase + WTERMSIG(status);
}
