// SPDX-License-Identifier: MIT
#include "room.hpp"

#include "common.hpp"
#include "deadline.hpp"
#include "expected.hpp"
#include "files.hpp"
#include "tmpdir.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

namespace xrows_test {

namespace {

// A case that writes more than this into TMPDIR holds room there.
// Measured, each of the cases below it writes at most 400 KiB.
constexpr unsigned long long kWithoutRoom = kMiB;
// Kept free beyond the reservations, for the cases without one that run
// beside them, however many CTest runs at once (the test preset's jobs):
// few of them write more than a few KiB.
constexpr unsigned long long kKeptFree = 2 * kMiB;
// How often a case whose room others hold looks again.
constexpr std::chrono::milliseconds kRoomPoll{50};

// Whether the suite runs in continuous integration, where a case that
// cannot run for want of room is a failure rather than a skip.
bool in_ci() { return setting_or("CI", "") == "true"; }

// The bytes reserved in the rooms directory by holders that still run, each
// file named by its bytes. A holder that has died holds no lock: its
// file is not counted, and goes, unless another user's, which the sticky
// bit keeps; that user's next case to take room removes it.
unsigned long long reserved_by_others(const std::string &rooms) {
  unsigned long long reserved = 0;
  std::error_code unlisted;
  for (const auto &entry :
       std::filesystem::directory_iterator(rooms, unlisted)) {
    const std::string path = entry.path();
    const Descriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) {
      continue;
    }
    if (flock(file.get(), LOCK_EX | LOCK_NB) == 0) {
      static_cast<void>(unlink(path.c_str()));
    } else {
      reserved += std::strtoull(entry.path().filename().c_str(), nullptr, 10);
    }
  }
  return reserved;
}

unsigned long long free_bytes(const std::string &dir) {
  struct statvfs space {};
  return statvfs(dir.c_str(), &space) == 0
             ? static_cast<unsigned long long>(space.f_bavail) * space.f_frsize
             : 0;
}

std::string in_mib(unsigned long long bytes) {
  return std::to_string(bytes / kMiB) + " MiB";
}

// The directory of the reservations in the shared TMPDIR, for every user as
// TMPDIR itself often is. The first case to need it makes it and the last
// one to leave removes it, as the test binary does with its own when it
// ends; so it stays only behind a test binary killed by SIGKILL, until the
// next case that takes room, or behind a dead holder's file that another
// user may not remove.
std::string rooms_directory() {
  return shared_temporary_directory() + "/xrows-test-rooms";
}

// This run's mark in the names of its reservations: the name of its run
// directory, the cases' TMPDIR, between dots.
std::string run_mark() {
  return "." +
         std::filesystem::path(temporary_directory()).filename().string() + ".";
}

// A descriptor of the rooms directory, locked, or -1 with the reason in
// problem; made where it is missing, or was removed while this waited for
// the lock.
int lock_rooms(std::string &problem) {
  const std::string rooms = rooms_directory();
  for (;;) {
    // Open to every user from the start, whatever the umask, with the
    // sticky bit so that each removes only their own reservations. The
    // test process starts no threads, which could make files while the
    // umask is cleared.
    const mode_t umask_before = umask(0);
    const int made =
        mkdir(rooms.c_str(), S_ISVTX | S_IRWXU | S_IRWXG | S_IRWXO);
    const int failed = errno;
    umask(umask_before);
    if (made != 0 && failed != EEXIST) {
      problem = "cannot make " + rooms + ": " + std::strerror(failed);
      return -1;
    }
    Descriptor all(open(rooms.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat status {};
    if (all.get() < 0 && errno == ENOENT) {
      continue;
    }
    if (all.get() < 0 || flock(all.get(), LOCK_EX) != 0 ||
        fstat(all.get(), &status) != 0) {
      problem = "cannot lock " + rooms + ": " + std::strerror(errno);
      return -1;
    }
    if (status.st_nlink > 0) {
      return all.release();
    }
  }
}

// A case that cannot run here: a skip with the reason, or under CI=true,
// where every case must run, a failure.
void cannot_run_here(const std::string &reason) {
  if (in_ci()) {
    [&reason] { FAIL() << reason << " (CI=true: every case must run)"; }();
  } else {
    [&reason] { GTEST_SKIP() << reason; }();
  }
}

} // namespace

bool file_size_limit_allows(unsigned long long bytes) {
  struct rlimit limit {};
  if (getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur >= bytes) {
    return true;
  }
  cannot_run_here("may write a file of up to " + in_mib(bytes) +
                  ", where the limit on file size (ulimit -f) is " +
                  in_mib(limit.rlim_cur));
  return false;
}

RoomFor::RoomFor(unsigned long long bytes) : RoomFor(bytes, bytes) {}

RoomFor::RoomFor(unsigned long long bytes, unsigned long long largest_file) {
  if (bytes <= kWithoutRoom) {
    held_ = true;
    return;
  }
  if (!file_size_limit_allows(largest_file)) {
    return;
  }
  const std::string rooms = rooms_directory();
  const std::string cases_dir = temporary_directory();
  Deadline deadline(kTimeForLongRuns);
  std::string shortage;
  while (!held_ && shortage.empty()) {
    Descriptor all(lock_rooms(shortage));
    if (all.get() < 0) {
      break;
    }
    const unsigned long long reserved = reserved_by_others(rooms);
    const unsigned long long free = free_bytes(cases_dir);
    if (free >= reserved + bytes + kKeptFree) {
      reservation_ =
          rooms + "/" + std::to_string(bytes) + run_mark() + "XXXXXX";
      lock_ = mkostemp(reservation_.data(), O_CLOEXEC);
      // Readable by every user, whose cases open it to see whether its
      // lock is held.
      held_ = lock_ >= 0 &&
              fchmod(lock_, S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH) == 0 &&
              flock(lock_, LOCK_EX) == 0;
      if (!held_) {
        shortage =
            "cannot reserve room in " + rooms + ": " + std::strerror(errno);
      }
    } else if (reserved == 0 || free + reserved < bytes + kKeptFree ||
               deadline.passed()) {
      shortage = "needs " + in_mib(bytes) + " free in TMPDIR (" + cases_dir +
                 "), and " + in_mib(kKeptFree) +
                 " more for the cases beside it, where " + in_mib(free) +
                 " are free, " + in_mib(reserved) +
                 " of them reserved by cases running now";
      static_cast<void>(rmdir(rooms.c_str()));
    } else {
      // Released while it waits, for the others to end.
      all.close_now();
      std::this_thread::sleep_for(kRoomPoll);
    }
  }
  if (held_) {
    return;
  }
  cannot_run_here(shortage);
}

// Under the lock, so that no other case takes the directory as it goes;
// one that still holds room keeps it.
RoomFor::~RoomFor() {
  if (lock_ < 0) {
    return;
  }
  std::string problem;
  const Descriptor all(lock_rooms(problem));
  static_cast<void>(unlink(reservation_.c_str()));
  close(lock_);
  if (all.get() >= 0) {
    static_cast<void>(rmdir(rooms_directory().c_str()));
  }
}

void drop_reservations_of_this_run() {
  const std::string rooms = rooms_directory();
  if (!file_exists(rooms)) {
    return;
  }
  std::string problem;
  const Descriptor all(lock_rooms(problem));
  if (all.get() < 0) {
    return;
  }
  const std::string mark = run_mark();
  std::error_code unlisted;
  for (const auto &entry :
       std::filesystem::directory_iterator(rooms, unlisted)) {
    if (entry.path().filename().string().find(mark) != std::string::npos) {
      static_cast<void>(unlink(entry.path().c_str()));
    }
  }
  static_cast<void>(rmdir(rooms.c_str()));
}

} // namespace xrows_test
