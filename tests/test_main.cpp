// SPDX-License-Identifier: MIT
// The test binary's entry: the rules that hold for the whole test process,
// then GoogleTest, in a worker process that this one, the supervisor,
// watches over. What that gives a run, and what a run ended by SIGKILL
// leaves, is told in CONTRIBUTING.md (section 1); here is how.
//
// The worker dies with the supervisor by a parent-death signal. As the
// first process of a PID namespace of its own it mounts a /proc of its own
// for the cases. Without one, the supervisor, a child subreaper, gets
// whatever is orphaned below the worker. It waits for the worker's end or
// a signal that ends the run, undoes the run, and ends as the worker or
// the signal ended it.
//
// A user namespace would give an unprivileged run a PID namespace too, but
// it would also give the worker power over the user's own files, and show
// the user's other groups as the overflow group: the cases about
// permissions would no longer test what a user meets.
#include "harness/binary.hpp"
#include "harness/common.hpp"
#include "harness/proc.hpp"
#include "harness/room.hpp"
#include "harness/tmpdir.hpp"

#include <fcntl.h>
#include <linux/sched.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using xrows_test::Descriptor;

// The worker's status when it cannot have a /proc of its own in the PID
// namespace made for it; it is then started again without one.
constexpr int kNoNamespace = 124;
constexpr int kSignalBase = 128;
constexpr int kDecimal = 10;
// How long the ending waits for killed processes to go; one that does not
// go in that time is stuck in the kernel, where no signal reaches it.
constexpr std::chrono::seconds kTimeToEnd{10};
// How long a fork at the limit on the user's processes is tried again.
constexpr std::chrono::seconds kTimeToFork{10};

// The signals that end a run from outside, but for those the test binary
// was started with ignored (SIGHUP under nohup, SIGINT in a shell's
// background job), and the one that tells of a child's end.
sigset_t watched_signals() {
  sigset_t watched;
  sigemptyset(&watched);
  sigaddset(&watched, SIGCHLD);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    struct sigaction action {};
    if (sigaction(signal, nullptr, &action) == 0 &&
        action.sa_handler != SIG_IGN) {
      sigaddset(&watched, signal);
    }
  }
  return watched;
}

// In the worker, where it is the first process of a new PID namespace: a
// mount namespace of its own, so that the cases' /proc shows the new
// namespace's processes by the numbers the worker knows them by.
std::string own_proc() {
  if (unshare(CLONE_NEWNS) != 0) {
    return std::string("no mount namespace: ") + std::strerror(errno);
  }
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC,
            nullptr) != 0) {
    return std::string("cannot mount /proc: ") + std::strerror(errno);
  }
  return "";
}

// Makes this process, just forked, the worker: it dies with the supervisor,
// whose end of the pipe alive is closed only by its death, and gets the
// signal mask it had before the supervisor blocked its signals. It tells
// the supervisor through the pipe ready once it has set itself up.
void become_worker(bool namespaced, const sigset_t &original_mask,
                   const int alive[2], const int ready[2]) {
  close(alive[1]);
  close(ready[0]);
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
    std::perror("xrows_tests: parent-death signal");
    _exit(1);
  }
  struct pollfd gone = {alive[0], POLLIN, 0};
  if (poll(&gone, 1, 0) != 0) {
    _exit(1);
  }
  close(alive[0]);
  // Ctrl-\ sends SIGQUIT to the supervisor's process group, the worker's
  // too: the worker leaves it to the supervisor, which ends it without a
  // core file, as its default action would not.
  static_cast<void>(std::signal(SIGQUIT, SIG_IGN));
  sigprocmask(SIG_SETMASK, &original_mask, nullptr);
  if (namespaced) {
    const std::string problem = own_proc();
    if (!problem.empty()) {
      std::cerr << "xrows_tests: no PID namespace of its own, as " << problem
                << "; the cases run without one\n";
      _exit(kNoNamespace);
    }
  }
  const char set_up = 1;
  if (write(ready[1], &set_up, 1) != 1) {
    _exit(1);
  }
  close(ready[1]);
}

// The children of this process, as /proc lists them, with their process
// groups.
std::vector<std::pair<pid_t, pid_t>> children() {
  std::vector<std::pair<pid_t, pid_t>> found;
  const pid_t self = getpid();
  std::error_code unlisted;
  for (const auto &entry :
       std::filesystem::directory_iterator("/proc", unlisted)) {
    const std::string name = entry.path().filename();
    const auto pid =
        static_cast<pid_t>(std::strtol(name.c_str(), nullptr, kDecimal));
    if (pid <= 0) {
      continue;
    }
    const xrows_test::ProcessStat stat = xrows_test::process_stat(pid);
    if (stat.found && stat.parent == self) {
      found.emplace_back(pid, stat.group);
    }
  }
  return found;
}

// Reaps every child that has ended; the worker's status goes to status.
// False once there is no child left.
bool reap(pid_t worker, int &status, bool &worker_ended) {
  for (;;) {
    int ended = 0;
    const pid_t reaped = waitpid(-1, &ended, WNOHANG);
    if (reaped == 0) {
      return true;
    }
    if (reaped < 0) {
      return errno != ECHILD;
    }
    if (reaped == worker) {
      status = ended;
      worker_ended = true;
    }
  }
}

// Kills the worker, then whatever reached this process as an orphan, with
// the process groups the harness gave them, until no child is left.
void end_everything(pid_t worker, int &status, bool &worker_ended) {
  if (!worker_ended) {
    kill(worker, SIGKILL);
  }
  const pid_t own_group = getpgrp();
  const auto deadline = std::chrono::steady_clock::now() + kTimeToEnd;
  while (reap(worker, status, worker_ended) &&
         std::chrono::steady_clock::now() < deadline) {
    for (const auto &[child, group] : children()) {
      kill(child, SIGKILL);
      if (group != own_group && group > 1) {
        kill(-group, SIGKILL);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Ends this process as the signal would have, without a core file: the
// signal ended the worker, or reached this process from outside.
[[noreturn]] void end_by(int signal) {
  const struct rlimit no_core = {0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  static_cast<void>(std::signal(signal, SIG_DFL));
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  static_cast<void>(raise(signal));
  _exit(kSignalBase + signal);
}

// A new process, as fork makes one, that is the first process of a new PID
// namespace; -1 where no namespace can be had. This process's own PID
// namespace, and that of what it starts later (as LeakSanitizer does at its
// exit), stays as it was, so nothing has to go back to it: going back takes
// a power that root in a user namespace of its own lacks. Unlike fork, it
// runs no handlers registered with pthread_atfork, which a process without
// other threads, as this one is, does not need.
pid_t fork_into_own_namespace() {
  struct clone_args args {};
  args.flags = CLONE_NEWPID;
  args.exit_signal = SIGCHLD;
  return static_cast<pid_t>(syscall(SYS_clone3, &args, sizeof args));
}

// fork, tried again for a while where the user is at the limit on processes
// (ulimit -u), as a shell does: the cases running beside this binary may
// hold them all for a moment.
pid_t fork_when_there_is_room() {
  const auto deadline = std::chrono::steady_clock::now() + kTimeToFork;
  pid_t child = fork();
  for (auto pause = std::chrono::milliseconds(1);
       child < 0 && errno == EAGAIN &&
       std::chrono::steady_clock::now() < deadline;
       pause = std::min(pause * 2, std::chrono::milliseconds(100))) {
    std::this_thread::sleep_for(pause);
    child = fork();
  }
  return child;
}

// Starts the worker, in a PID namespace of its own where one can be had.
// Returns in the worker with 0; in this process with the worker's ID, or
// -1 when it cannot be started. A worker that ended while setting itself
// up has been reaped, with its status in status.
pid_t start_worker(const sigset_t &original_mask, int &status,
                   bool &worker_ended) {
  for (const bool namespaced : {true, false}) {
    // This process holds its end of alive open until it ends.
    int alive[2];
    int ready[2];
    if (pipe2(alive, O_CLOEXEC) != 0 || pipe2(ready, O_CLOEXEC) != 0) {
      return -1;
    }
    const pid_t worker =
        namespaced ? fork_into_own_namespace() : fork_when_there_is_room();
    if (worker == 0) {
      become_worker(namespaced, original_mask, alive, ready);
      return 0;
    }
    close(alive[0]);
    close(ready[1]);
    if (worker < 0) {
      close(ready[0]);
      if (namespaced) {
        close(alive[1]);
        continue;
      }
      return -1;
    }
    char set_up = 0;
    const bool started = read(ready[0], &set_up, 1) == 1;
    close(ready[0]);
    if (started) {
      return worker;
    }
    worker_ended = waitpid(worker, &status, 0) == worker;
    if (!namespaced || !worker_ended || !WIFEXITED(status) ||
        WEXITSTATUS(status) != kNoNamespace) {
      return worker;
    }
    worker_ended = false;
    close(alive[1]);
  }
  return -1;
}

} // namespace

int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // A listing of the cases runs none, so it needs no program to test, and
  // nothing to watch over.
  if (GTEST_FLAG_GET(list_tests)) {
    return RUN_ALL_TESTS();
  }
  const std::string problem = xrows_test::settings_problem();
  if (!problem.empty()) {
    std::cerr << problem << "\n";
    return 1;
  }
  // A reader of a pipe or FIFO that leaves makes the case's write into it
  // fail with EPIPE, and so fail the case, instead of ending the test binary
  // by SIGPIPE. The programs the cases start get the default action back.
  if (std::signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
    std::cerr << "cannot ignore SIGPIPE\n";
    return 1;
  }
  // Started with SIGCHLD ignored (env --ignore-signal=CHLD), this process
  // and the cases would have their children reaped by the kernel unseen:
  // no status to wait for, and no signal of the worker's end.
  if (std::signal(SIGCHLD, SIG_DFL) == SIG_ERR) {
    std::cerr << "cannot give SIGCHLD its default action\n";
    return 1;
  }
  const std::string run_dir = xrows_test::make_run_directory();
  if (run_dir.empty()) {
    return 1;
  }
  const sigset_t watched = watched_signals();
  sigset_t original_mask;
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0 ||
      sigprocmask(SIG_BLOCK, &watched, &original_mask) != 0) {
    std::perror("xrows_tests: cannot watch over the cases");
    return 1;
  }
  int status = 0;
  bool worker_ended = false;
  const pid_t worker = start_worker(original_mask, status, worker_ended);
  if (worker == 0) {
    return RUN_ALL_TESTS();
  }
  if (worker < 0) {
    std::perror("xrows_tests: cannot start the cases");
    xrows_test::remove_tree(run_dir);
    return 1;
  }
  int ending_signal = 0;
  while (!worker_ended && ending_signal == 0) {
    const int signal = sigwaitinfo(&watched, nullptr);
    if (signal == SIGCHLD) {
      reap(worker, status, worker_ended);
    } else if (signal > 0) {
      ending_signal = signal;
    }
  }
  end_everything(worker, status, worker_ended);
  xrows_test::drop_reservations_of_this_run();
  xrows_test::remove_tree(run_dir);
  if (ending_signal != 0) {
    end_by(ending_signal);
  }
  if (!worker_ended) {
    return 1;
  }
  if (WIFSIGNALED(status)) {
    end_by(WTERMSIG(status));
  }
  return WEXITSTATUS(status);
}
