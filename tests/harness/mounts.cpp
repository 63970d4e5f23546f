// SPDX-License-Identifier: MIT
#include "mounts.hpp"

#include "common.hpp"
#include "deadline.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <utility>

namespace xrows_test {

namespace {

// The child's namespaces and mounts, or why they cannot be made here. An
// ordinary user keeps its own ids in the user namespace, so that the
// program runs as that user there too.
std::string enter_private_mounts(const std::vector<std::string> &points) {
  const uid_t user = geteuid();
  const gid_t group = getegid();
  if (user == 0) {
    if (unshare(CLONE_NEWNS) != 0) {
      return std::string("no mount namespace of its own: ") +
             std::strerror(errno);
    }
  } else {
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
      return std::string("mounting needs root, or a user namespace, which "
                         "an ordinary user cannot make here: ") +
             std::strerror(errno);
    }
    // The group map may be written only once setgroups is denied.
    const std::pair<const char *, std::string> maps[] = {
        {"/proc/self/setgroups", "deny"},
        {"/proc/self/uid_map",
         std::to_string(user) + " " + std::to_string(user) + " 1"},
        {"/proc/self/gid_map",
         std::to_string(group) + " " + std::to_string(group) + " 1"}};
    for (const auto &[file, line] : maps) {
      const Descriptor map(open(file, O_WRONLY | O_CLOEXEC));
      if (map.get() < 0 || write(map.get(), line.data(), line.size()) !=
                               static_cast<ssize_t>(line.size())) {
        return std::string("cannot map the user into its namespace: ") + file +
               ": " + std::strerror(errno);
      }
    }
  }
  // Where / is a shared mount, mounts made here would show in the
  // namespace the child came from.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("cannot make the mounts private: ") +
           std::strerror(errno);
  }
  for (const std::string &point : points) {
    if (mount("xrows-test", point.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
              "size=1m,mode=0755") != 0) {
      return "cannot mount a tmpfs on " + point + ": " + std::strerror(errno);
    }
  }
  return "";
}

// Each field as its length in decimal and a line feed, then its bytes.
std::string packed(const std::vector<std::string> &fields) {
  std::string bytes;
  for (const std::string &field : fields) {
    bytes += std::to_string(field.size()) + "\n" + field;
  }
  return bytes;
}

// The fields of packed bytes; false when they end part way through one.
bool unpack(const std::string &bytes, std::vector<std::string> &fields) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::size_t end = bytes.find('\n', at);
    if (end == std::string::npos) {
      return false;
    }
    const std::size_t size = std::stoul(bytes.substr(at, end - at));
    if (bytes.size() - (end + 1) < size) {
      return false;
    }
    fields.push_back(bytes.substr(end + 1, size));
    at = end + 1 + size;
  }
  return true;
}

// How many failures and other results the running case has recorded.
int results_recorded() {
  return ::testing::UnitTest::GetInstance()
      ->current_test_info()
      ->result()
      ->total_part_count();
}

// In the child: sets the mounts up, runs the steps and hands back, through
// fd, why the mounts cannot be made, whether the steps recorded a failure,
// and what they returned. It never returns into the test binary.
[[noreturn]] void
run_child(pid_t parent, int fd, const std::vector<std::string> &points,
          const std::function<std::vector<std::string>()> &steps) {
  // Ends with the test binary; one that ended already before this was set
  // left the child to another parent.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) {
    _exit(1);
  }
  std::vector<std::string> fields = {enter_private_mounts(points), ""};
  if (fields[0].empty()) {
    const int before = results_recorded();
    const std::vector<std::string> returned = steps();
    fields[1] = results_recorded() != before ? "failed" : "";
    fields.insert(fields.end(), returned.begin(), returned.end());
  }
  const std::string bytes = packed(fields);
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t written = write(fd, bytes.data() + sent, bytes.size() - sent);
    if (written <= 0 && errno != EINTR) {
      _exit(1);
    }
    sent += written > 0 ? static_cast<std::size_t>(written) : 0;
  }
  // Without the test binary's exit handlers, which would report on the
  // whole run a second time.
  _exit(0);
}

} // namespace

MountedRun
run_with_private_mounts(const std::vector<std::string> &points,
                        const std::function<std::vector<std::string>()> &steps,
                        std::chrono::seconds time_allowed) {
  MountedRun mounted;
  int channel[2];
  if (pipe2(channel, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return mounted;
  }
  Descriptor from_child(channel[0]);
  Descriptor to_parent(channel[1]);
  // What the test binary has printed but not yet written out would be
  // written out again by the child. Should that fail, the cost is a line
  // printed twice.
  static_cast<void>(std::fflush(nullptr));
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child == 0) {
    from_child.close_now();
    run_child(parent, to_parent.get(), points, steps);
  }
  to_parent.close_now();
  if (child < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return mounted;
  }
  std::string bytes;
  Deadline deadline(time_allowed);
  char chunk[4096];
  ssize_t got = 0;
  while ((got = read_by(from_child.get(), chunk, sizeof chunk, deadline)) > 0) {
    bytes.append(chunk, static_cast<std::size_t>(got));
  }
  // The child has nothing left to do once it has handed everything back, so
  // killing it never cuts its work short, and waiting for it ends at once.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  std::vector<std::string> fields;
  if (got < 0 || !unpack(bytes, fields) || fields.size() < 2) {
    ADD_FAILURE() << "the child with the private mounts handed back nothing "
                     "whole within "
                  << time_allowed.count() << " s";
    return mounted;
  }
  mounted.problem = fields[0];
  if (!fields[1].empty()) {
    ADD_FAILURE() << "a step in the child with the private mounts failed, "
                     "as printed above";
  }
  mounted.fields.assign(fields.begin() + 2, fields.end());
  return mounted;
}

} // namespace xrows_test
