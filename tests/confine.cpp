// SPDX-License-Identifier: MIT
// confine -p PARENT [-s STACK] [-f FILE_SIZE] [-c CORE] [-m UMASK]
// [-i SIGNAL]... [-u UID] [-E NAME=VALUE]... -- PROGRAM [ARG...]: sets the
// given resource limits (in bytes), the file mode mask (octal), the signals
// to ignore (by number) and the user, then, last, that it is killed when its
// parent, the process PARENT, ends, and runs PROGRAM in its place with the
// settings given by -E added to its environment. The suite starts programs
// with posix_spawn, which can set none of these in the child.
//
// The -E settings are for PROGRAM alone: put in this helper's own
// environment from the start, a preloaded library built for another machine
// than this helper's would make its loader complain.
//
// The parent-death signal is what ends a program of a test binary that was
// killed, where the cases have no PID namespace of their own. A change of
// user clears it, so it comes after; an exec keeps it.
#include "../tools/cannot_run.hpp"

#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kDecimal = 10;
constexpr int kOctal = 8;

bool set_limit(int resource, const char *bytes) {
  const auto value =
      static_cast<rlim_t>(std::strtoull(bytes, nullptr, kDecimal));
  const struct rlimit limit = {value, value};
  return setrlimit(resource, &limit) == 0;
}

bool ignore(const char *number) {
  const int signal_number =
      static_cast<int>(std::strtol(number, nullptr, kDecimal));
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  return sigaction(signal_number, &action, nullptr) == 0;
}

// Killed when the parent ends, unless it has ended already: then this
// process has another parent.
bool die_with(const char *parent) {
  const auto id = static_cast<pid_t>(std::strtol(parent, nullptr, kDecimal));
  return prctl(PR_SET_PDEATHSIG, SIGKILL) == 0 && getppid() == id;
}

bool become(const char *user) {
  const auto id = static_cast<uid_t>(std::strtoul(user, nullptr, kDecimal));
  return setgroups(0, nullptr) == 0 && setgid(id) == 0 && setuid(id) == 0;
}

} // namespace

int main(int argc, char **argv) {
  int i = 1;
  bool ok = true;
  const char *user = nullptr;
  const char *parent = nullptr;
  for (; ok && i + 1 < argc && std::strcmp(argv[i], "--") != 0; i += 2) {
    const char *option = argv[i];
    const char *value = argv[i + 1];
    if (std::strcmp(option, "-p") == 0) {
      parent = value;
    } else if (std::strcmp(option, "-s") == 0) {
      ok = set_limit(RLIMIT_STACK, value);
    } else if (std::strcmp(option, "-f") == 0) {
      ok = set_limit(RLIMIT_FSIZE, value);
    } else if (std::strcmp(option, "-c") == 0) {
      ok = set_limit(RLIMIT_CORE, value);
    } else if (std::strcmp(option, "-m") == 0) {
      umask(static_cast<mode_t>(std::strtoul(value, nullptr, kOctal)));
    } else if (std::strcmp(option, "-i") == 0) {
      ok = ignore(value);
    } else if (std::strcmp(option, "-u") == 0) {
      user = value;
    } else if (std::strcmp(option, "-E") == 0) {
      // Kept by the environment as it is: argv lives until the exec.
      ok = std::strchr(value, '=') != nullptr && putenv(argv[i + 1]) == 0;
    } else {
      ok = false;
    }
  }
  if (!ok || i + 1 >= argc || parent == nullptr ||
      (user != nullptr && !become(user)) || !die_with(parent)) {
    const int failed = errno;
    static_cast<void>(
        std::fprintf(stderr, "%s%s\n", kConfineReason, std::strerror(failed)));
    return kCannotRun;
  }
  execvp(argv[i + 1], argv + i + 1);
  const int failed = errno;
  static_cast<void>(std::fprintf(stderr, "%s%s%s: %s\n", kConfineReason,
                                 kConfineExec, argv[i + 1],
                                 std::strerror(failed)));
  return kCannotRun;
}
