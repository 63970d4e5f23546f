// SPDX-License-Identifier: MIT
#include "fifo.hpp"

#include "common.hpp"
#include "deadline.hpp"
#include "expected.hpp"
#include "files.hpp"
#include "run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace xrows_test {

int open_fifo(const std::string &path, int access) {
  const int flags = access | O_NONBLOCK | O_CLOEXEC;
  Deadline deadline(kTimeAllowed);
  for (;;) {
    const int fd = open(path.c_str(), flags);
    // A writer's open fails with ENXIO until there is a reader.
    if (fd >= 0 || errno != ENXIO || deadline.passed()) {
      return fd;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

::testing::AssertionResult wait_for_content(const std::string &path,
                                            const std::string &expected) {
  Deadline deadline(kTimeAllowed);
  for (;;) {
    // As in read_by, a look taken after the deadline still counts.
    const bool past = deadline.passed();
    // The program may not have created the file yet.
    if (file_exists(path) && read_file(path) == expected) {
      return ::testing::AssertionSuccess();
    }
    if (past) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (!file_exists(path)) {
    return ::testing::AssertionFailure() << path << " never appeared";
  }
  return file_holds(path, expected);
}

FedProgram::FedProgram(const TempDir &dir, const Launch &launch)
    : made_(mkfifo((dir / kInput).c_str(), 0600) == 0),
      child_(dir.path(), launch),
      feed_(made_ ? open_fifo(dir / kInput, O_WRONLY) : -1),
      time_allowed_(launch.time_allowed) {}

Fed FedProgram::send(const std::vector<Piece> &pieces) {
  Deadline deadline(time_allowed_);
  for (const Piece &piece : pieces) {
    for (long long i = 0; i < piece.times; ++i) {
      const Fed fed = send_once(piece.bytes, deadline);
      if (fed != Fed::kAll) {
        return fed;
      }
    }
  }
  return Fed::kAll;
}

Fed FedProgram::wait_taken() {
  Deadline deadline(time_allowed_);
  for (;;) {
    // As in read_by, a look taken after the deadline still counts.
    const bool past = deadline.passed();
    int unread = 0;
    if (ioctl(feed_.get(), FIONREAD, &unread) != 0) {
      return Fed::kNotTaken;
    }
    // The FIFO is emptied within the program's read, which returns once
    // it has taken something and nothing is left.
    if (unread == 0) {
      return Fed::kAll;
    }
    // Asked for no event, poll on the writing end tells only that the
    // reader has gone, by POLLERR.
    struct pollfd end = {feed_.get(), 0, 0};
    if (poll(&end, 1, 1) > 0 && (end.revents & POLLERR) != 0) {
      return Fed::kReaderLeft;
    }
    if (past) {
      return Fed::kNotTaken;
    }
  }
}

Outcome FedProgram::finish() {
  close_input();
  return child_.finish();
}

Fed FedProgram::send_once(const std::string &bytes, Deadline &deadline) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put =
        write(feed_.get(), bytes.data() + done, bytes.size() - done);
    if (put > 0) {
      done += static_cast<std::size_t>(put);
      continue;
    }
    if (put < 0 && errno == EPIPE) {
      return Fed::kReaderLeft;
    }
    if ((put < 0 && errno != EAGAIN && errno != EINTR) || deadline.passed()) {
      return Fed::kNotTaken;
    }
    struct pollfd room = {feed_.get(), POLLOUT, 0};
    poll(&room, 1, static_cast<int>(deadline.step().count()));
  }
  return Fed::kAll;
}

} // namespace xrows_test
