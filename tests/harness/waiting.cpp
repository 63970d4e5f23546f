// SPDX-License-Identifier: MIT
#include "waiting.hpp"

#include "deadline.hpp"
#include "proc.hpp"

#include <fcntl.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

namespace xrows_test {

namespace {

// On x86-64 the kernel reports the call of a 32-bit x86 program by that
// machine's number.
#if defined(__x86_64__)
constexpr bool kNarrowNumbersToo = true;
#else
constexpr bool kNarrowNumbersToo = false;
#endif

// Whether the blocked call is that call: by this machine's number, which
// an emulator makes for the program it runs too, or by a 32-bit x86
// program's.
bool is_call(const BlockedCall &blocked, WaitIn call) {
  struct Numbers {
    long native;
    long narrow;
  };
  const Numbers numbers = call == WaitIn::kOpen   ? Numbers{SYS_openat, 295}
                          : call == WaitIn::kRead ? Numbers{SYS_read, 3}
                                                  : Numbers{SYS_write, 4};
  return blocked.number == numbers.native ||
         (kNarrowNumbersToo && blocked.number == numbers.narrow);
}

const char *call_name(WaitIn call) {
  switch (call) {
  case WaitIn::kOpen:
    return "an open of ";
  case WaitIn::kRead:
    return "a read of ";
  case WaitIn::kWrite:
    break;
  }
  return "a write to ";
}

// Opens the slave side of the pseudo-terminal whose master is given, and
// puts its path in path; -1 when that fails.
int open_terminal_slave(int master, std::string &path) {
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    return -1;
  }
  path = ptsname(master);
  const int slave = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  struct termios mode {};
  if (slave < 0 || tcgetattr(slave, &mode) != 0) {
    return slave;
  }
  mode.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  if (tcsetattr(slave, TCSANOW, &mode) != 0) {
    close(slave);
    return -1;
  }
  return slave;
}

} // namespace

std::string descriptor_target(pid_t pid, int fd) {
  std::error_code unreadable;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" +
                                           std::to_string(fd),
                                       unreadable)
      .string();
}

::testing::AssertionResult waits_in(pid_t pid, WaitIn call,
                                    const std::string &target) {
  Deadline deadline(kTimeAllowed);
  for (;;) {
    // As in read_by, a look taken after the deadline still counts.
    const bool past = deadline.passed();
    const ProcessStat stat = process_stat(pid);
    if (!stat.found || stat.state == 'Z') {
      return ::testing::AssertionFailure()
             << "the process ended before it was seen waiting in "
             << call_name(call) << target;
    }
    const BlockedCall blocked = blocked_call(pid);
    if (stat.state == 'S' && blocked.blocked && is_call(blocked, call)) {
      const std::string on =
          call == WaitIn::kOpen
              ? string_at(pid, blocked.arguments[1])
              : descriptor_target(pid, static_cast<int>(blocked.arguments[0]));
      if (on == target) {
        return ::testing::AssertionSuccess();
      }
    }
    if (past) {
      return ::testing::AssertionFailure()
             << "the process is in state " << stat.state
             << ", not seen waiting in " << call_name(call) << target
             << ", after " << kTimeAllowed.count() << " s";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

BlockedSignals blocked_signals(pid_t pid) {
  BlockedSignals blocked;
  std::ifstream file("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(file, line)) {
    std::istringstream fields(line);
    std::string name;
    std::string mask;
    if (fields >> name >> mask && name == "SigBlk:") {
      constexpr int kHexadecimal = 16;
      blocked.mask = std::stoull(mask, nullptr, kHexadecimal);
      blocked.found = true;
    }
  }
  return blocked;
}

Terminal::Terminal()
    : master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)),
      slave(open_terminal_slave(master.get(), path)) {}

std::string Terminal::shown(const std::string &want) const {
  std::string seen;
  Deadline deadline(kTimeAllowed);
  char chunk[256];
  while (seen.size() < want.size()) {
    const ssize_t got = read_by(master.get(), chunk, sizeof chunk, deadline);
    if (got <= 0) {
      break;
    }
    seen.append(chunk, static_cast<std::size_t>(got));
  }
  return seen;
}

bool Terminal::type(const std::string &text) const {
  return write(master.get(), text.data(), text.size()) ==
         static_cast<ssize_t>(text.size());
}

} // namespace xrows_test
