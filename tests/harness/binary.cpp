// SPDX-License-Identifier: MIT
#include "binary.hpp"

#include "common.hpp"
#include "files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <sstream>
#include <utility>

namespace xrows_test {

std::string program_path() {
  return setting_or("XROWS_BINARY", XROWS_BUILT_BINARY);
}

std::string short_writes_path() {
  return setting_or("XROWS_SHORT_WRITES", XROWS_SHORT_WRITES_BUILT);
}

std::string settings_problem() {
  // The binary is started, the library only read by the dynamic loader.
  const std::pair<const char *, int> settings[] = {
      {"XROWS_BINARY", X_OK}, {"XROWS_SHORT_WRITES", R_OK}};
  for (const auto &[name, use] : settings) {
    const std::string chosen = setting_or(name, "");
    if (chosen.empty()) {
      continue;
    }
    if (chosen.front() != '/') {
      return std::string(name) + " must be an absolute path, not " + chosen +
             ": the cases run in the build's tests directory, not where the "
             "command was typed";
    }
    // Checked here once, rather than by every case in its own words: a
    // program missing would fail them all, some as if it had run and left
    // no dataOut.txt.
    struct stat status {};
    const bool usable =
        stat(chosen.c_str(), &status) == 0 && access(chosen.c_str(), use) == 0;
    if (!usable || !S_ISREG(status.st_mode)) {
      return std::string(name) + " is " + chosen + ", which cannot be " +
             (use == X_OK ? "run" : "read") + ": " +
             (usable ? "not a regular file" : std::strerror(errno));
    }
  }
  return "";
}

bool program_is_sanitized() {
  static const bool sanitized = [] {
    const std::string binary = read_file(program_path());
    return binary.find("__asan_init") != std::string::npos ||
           binary.find("__ubsan_handle_") != std::string::npos;
  }();
  return sanitized;
}

std::vector<std::string> launcher_words() {
  std::istringstream chosen(setting_or("XROWS_LAUNCHER", ""));
  return {std::istream_iterator<std::string>(chosen),
          std::istream_iterator<std::string>()};
}

} // namespace xrows_test
