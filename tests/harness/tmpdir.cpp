// SPDX-License-Identifier: MIT
#include "tmpdir.hpp"

#include "common.hpp"

#include <ftw.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

namespace xrows_test {

namespace {

constexpr int kOpenDescriptors = 16;

// Where the test binary keeps the TMPDIR it was given, for what the cases
// share with other runs.
const char *const kSharedTemporary = "XROWS_TEST_SHARED_TMPDIR";

int make_writable(const char *path, const struct stat *status, int type,
                  struct FTW * /*unused*/) {
  if (type == FTW_D || type == FTW_DNR) {
    chmod(path, status->st_mode | S_IRWXU);
  }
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

std::string temporary_directory() { return setting_or("TMPDIR", "/tmp"); }

std::string shared_temporary_directory() {
  return setting_or(kSharedTemporary, temporary_directory());
}

std::string make_run_directory() {
  const std::string shared = temporary_directory();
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
  nftw(path.c_str(), make_writable, kOpenDescriptors, FTW_PHYS);
  nftw(path.c_str(), remove_entry, kOpenDescriptors, FTW_DEPTH | FTW_PHYS);
}

} // namespace xrows_test
