// SPDX-License-Identifier: MIT
#include "fifo.hpp"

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
  const auto deadline = std::chrono::steady_clock::now() + kTimeAllowed;
  for (;;) {
    const int fd = open(path.c_str(), flags);
    // A writer's open fails with ENXIO until there is a reader.
    if (fd >= 0 || errno != ENXIO ||
        std::chrono::steady_clock::now() >= deadline) {
      return fd;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

ssize_t read_by(int fd, char *bytes, std::size_t size,
                std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Whether the deadline has passed is taken before the look, so that a
    // test binary stopped past it (Ctrl-Z, then fg) still looks once.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    const bool past = left.count() <= 0;
    // A FIFO that no writer has opened yet is not ready: poll waits for the
    // program to open it and write, or to close it.
    struct pollfd ready = {fd, POLLIN, 0};
    const int polled =
        poll(&ready, 1, past ? 0 : static_cast<int>(left.count()));
    if (polled < 0 && errno != EINTR) {
      return -1;
    }
    if (polled > 0) {
      const ssize_t got = read(fd, bytes, size);
      if (got >= 0 || (errno != EAGAIN && errno != EINTR)) {
        return got;
      }
    }
    if (past) {
      errno = ETIMEDOUT;
      return -1;
    }
  }
}

::testing::AssertionResult wait_for_content(const std::string &path,
                                            const std::string &expected) {
  const auto deadline = std::chrono::steady_clock::now() + kTimeAllowed;
  for (;;) {
    // As in read_by, a look taken after the deadline still counts.
    const bool past = std::chrono::steady_clock::now() >= deadline;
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
  const auto deadline = std::chrono::steady_clock::now() + time_allowed_;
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
  const auto deadline = std::chrono::steady_clock::now() + time_allowed_;
  for (;;) {
    // As in read_by, a look taken after the deadline still counts.
    const bool past = std::chrono::steady_clock::now() >= deadline;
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

Fed FedProgram::send_once(const std::string &bytes,
                          std::chrono::steady_clock::time_point deadline) {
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
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if ((put < 0 && errno != EAGAIN && errno != EINTR) || left.count() <= 0) {
      return Fed::kNotTaken;
    }
    struct pollfd room = {feed_.get(), POLLOUT, 0};
    poll(&room, 1, static_cast<int>(left.count()));
  }
  return Fed::kAll;
}

} // namespace xrows_test
