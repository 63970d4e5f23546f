// SPDX-License-Identifier: MIT
#include "files.hpp"

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

namespace xrows_test {

namespace {

// The most directories nftw holds open at once; a deeper tree is still walked, only more slowly.
constexpr int kOpenDescriptors = 16;

// Where the test binary keeps the TMPDIR it was given, for what the cases
// share with other runs.
const char *const kSharedTemporary = "XROWS_TEST_SHARED_TMPDIR";

// Adds the owner's read, write and search bits to a directory's mode, without which its entries
// could be neither listed nor removed. A symbolic link comes as another type under FTW_PHYS, so
// chmod never follows one out of the tree.
int make_writable(const char *path, const struct stat *status, int type,
                  struct FTW * /*unused*/) {
  if (type == FTW_D || type == FTW_DNR) {
    chmod(path, status->st_mode | S_IRWXU);
  }
  // Anything but 0 would stop nftw's walk here.
  return 0;
}

int remove_entry(const char *path, const struct stat * /*unused*/,
                 int /*unused*/, struct FTW * /*unused*/) {
  // What cannot be removed stays behind in the temporary directory; that is
  // no reason to fail the case.
  static_cast<void>(remove(path));
  return 0;
}

} // namespace

std::string setting_or(const char *name, const std::string &fallback) {
  const char *chosen = std::getenv(name);
  return chosen != nullptr && *chosen != '\0' ? chosen : fallback;
}

std::string temporary_directory() { return setting_or("TMPDIR", "/tmp"); }

std::string shared_temporary_directory() {
  // Until make_run_directory has set the variable, TMPDIR is still the one given, so the fallback
  // names the same directory.
  return setting_or(kSharedTemporary, temporary_directory());
}

std::string make_run_directory() {
  const std::string shared = temporary_directory();
  // mkdtemp overwrites the six X's in place, so the string cannot be const.
  std::string run_dir = shared + "/xrows-run.XXXXXX";
  // Searchable by all, so that the unprivileged user reaches the cases'
  // directories in it, but not listable.
  if (mkdtemp(run_dir.data()) == nullptr ||
      chmod(run_dir.c_str(), S_IRWXU | S_IXGRP | S_IXOTH) != 0 ||
      setenv(kSharedTemporary, shared.c_str(), 1) != 0 ||
      setenv("TMPDIR", run_dir.c_str(), 1) != 0) {
    std::cerr << "xrows_tests: cannot make a directory in " << shared << ": "
              << std::strerror(errno) << "\n";
    return "";
  }
  return run_dir;
}

void remove_tree(const std::string &path) {
  // Two walks: the first meets a directory before its contents and opens it up, the second, with
  // FTW_DEPTH, meets it after them, when it is empty and can be removed.
  nftw(path.c_str(), make_writable, kOpenDescriptors, FTW_PHYS);
  nftw(path.c_str(), remove_entry, kOpenDescriptors, FTW_DEPTH | FTW_PHYS);
}

TempDir::TempDir() {
  std::string pattern = temporary_directory() + "/xrows-test.XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
  }
  path_ = pattern;
}

TempDir::~TempDir() { remove_tree(path_); }

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.is_open()) << "cannot open " << path;
  std::ostringstream bytes;
  // An empty file sets failbit on bytes, not on in, and still gives an empty string.
  bytes << in.rdbuf();
  return bytes.str();
}

void write_file(const std::string &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closed before the check, since buffered bytes may fail to be written only at this point, as on
  // a full disk.
  out.close();
  ASSERT_TRUE(out.good()) << "cannot write " << path;
}

// lstat does not follow a symbolic link, so a dangling one counts as existing.
bool file_exists(const std::string &path) {
  struct stat status {};
  return lstat(path.c_str(), &status) == 0;
}

::testing::AssertionResult same_bytes(const std::string &what,
                                      const std::string &actual,
                                      const std::string &expected) {
  if (actual == expected) {
    return ::testing::AssertionSuccess();
  }
  // Stops at the end of the shorter string: "abc" against "abcd" differs at offset 3.
  const auto differ = std::mismatch(actual.begin(), actual.end(),
                                    expected.begin(), expected.end());
  return ::testing::AssertionFailure()
         << what << " holds " << actual.size() << " bytes where "
         << expected.size() << " are expected; they first differ at offset "
         << (differ.first - actual.begin());
}

::testing::AssertionResult file_holds(const std::string &path,
                                      const std::string &expected) {
  return same_bytes(path, read_file(path), expected);
}

const char *start_name(Start start) {
  switch (start) {
  case Start::kNoOutput:
    return "new dataOut.txt";
  case Start::kOldOutput:
    return "old dataOut.txt";
  case Start::kAsArranged:
    break;
  }
  return "dataOut.txt as arranged";
}

void place_output(const TempDir &dir, Start start, const std::string &old) {
  if (start == Start::kOldOutput) {
    // Truncates a file already there rather than replacing it, so its mode stays.
    write_file(dir / kOutput, old);
  } else if (start == Start::kNoOutput && file_exists(dir / kOutput)) {
    EXPECT_EQ(std::remove((dir / kOutput).c_str()), 0) << dir / kOutput;
  }
}

Descriptor::~Descriptor() { close_now(); }

int Descriptor::close_now() {
  const int closed = fd_ >= 0 ? close(fd_) : 0;
  // Forgotten even when close fails, so that the destructor or a second call cannot close a number
  // since given to another file; such a call returns 0.
  fd_ = -1;
  return closed;
}

int Descriptor::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

} // namespace xrows_test
