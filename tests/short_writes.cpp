// SPDX-License-Identifier: MIT
// Loaded with LD_PRELOAD, makes every write to a descriptor above 2 move at
// most XROWS_WRITE_CAP bytes (default 1; 0 for no cap), the way a pipe, a
// socket or a signal can cut a write short. The bytes it does move are
// really written, which fault injection by a tracer cannot do. Writes to
// standard output are cut likewise to XROWS_STDOUT_CAP bytes (unset or 0:
// not cut), so that a message can be made to go out in pieces.
//
// Reads of a descriptor above 2 can be cut too, the way a FIFO or a
// terminal hands over what has arrived so far: XROWS_READ_CUTS lists the
// most bytes each read in turn may take, apart by spaces, such as "8 2 0",
// and its last entry holds for every read after; 0 leaves a read uncut.
// Unset, no read is cut. Not commas: qemu-user takes a comma in the value
// of its -E option for the start of another setting. The reads take their bytes
// from the file itself, so a case chooses where the input arrives in pieces
// with no clock.
//
// It also tells what it saw, so that a case needs no tracer to know: when
// XROWS_PRELOAD_REPORT names a file, the program's exit writes there three
// numbers, the reads and writes it cut, the most bytes a write above 2
// asked to move, and the bytes the first read above 2 asked for.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr int kBase = 10;

// What the program did so far; it has one thread.
struct Seen {
  unsigned long cut = 0;
  std::size_t longest_write = 0;
  std::size_t first_read = 0;
  unsigned long reads = 0; // of descriptors above 2
};

Seen seen;

long cap_from(const char *name, long otherwise) {
  const char *chosen = std::getenv(name);
  return chosen != nullptr ? std::strtol(chosen, nullptr, kBase) : otherwise;
}

// The most bytes the read numbered index (from 0) may take, or 0 for as
// many as it asks. The list is read again at each call, which costs little
// beside the call itself and needs no memory of its own.
long read_cut(unsigned long index) {
  const char *next = std::getenv("XROWS_READ_CUTS");
  if (next == nullptr) {
    return 0;
  }
  long cut = 0;
  for (unsigned long i = 0; i <= index; ++i) {
    // strtol passes over the spaces before a size.
    char *end = nullptr;
    const long size = std::strtol(next, &end, kBase);
    if (end == next) {
      break;
    }
    cut = size;
    next = end;
  }
  return cut;
}

// Cuts size to cap when cap is above 0 and size is larger, and counts it.
std::size_t cut_to(long cap, std::size_t size) {
  if (cap > 0 && size > static_cast<std::size_t>(cap)) {
    ++seen.cut;
    return static_cast<std::size_t>(cap);
  }
  return size;
}

// Run when the program exits. Nothing can be reported of a report that
// fails: the case that asked for it then finds it missing.
[[gnu::destructor]] void report() {
  const char *path = std::getenv("XROWS_PRELOAD_REPORT");
  if (path == nullptr) {
    return;
  }
  char text[96];
  const int size = std::snprintf(text, sizeof text, "%lu %zu %zu\n", seen.cut,
                                 seen.longest_write, seen.first_read);
  const long fd = syscall(SYS_openat, AT_FDCWD, path,
                          O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || size <= 0) {
    return;
  }
  if (syscall(SYS_write, fd, text, static_cast<std::size_t>(size)) != size) {
    syscall(SYS_unlinkat, AT_FDCWD, path, 0);
  }
  syscall(SYS_close, fd);
}

} // namespace

// The C library's own parameter names are reserved identifiers, so these
// cannot match them.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" ssize_t write(int fd, const void *bytes, std::size_t size) {
  if (fd > STDERR_FILENO) {
    if (size > seen.longest_write) {
      seen.longest_write = size;
    }
    size = cut_to(cap_from("XROWS_WRITE_CAP", 1), size);
  } else if (fd == STDOUT_FILENO) {
    size = cut_to(cap_from("XROWS_STDOUT_CAP", 0), size);
  }
  return syscall(SYS_write, fd, bytes, size);
}

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" ssize_t read(int fd, void *bytes, std::size_t size) {
  if (fd > STDERR_FILENO) {
    if (seen.first_read == 0) {
      seen.first_read = size;
    }
    size = cut_to(read_cut(seen.reads++), size);
  }
  return syscall(SYS_read, fd, bytes, size);
}
