// SPDX-License-Identifier: MIT
#include "binary.hpp"

#include "common.hpp"
#include "files.hpp"

#include <iterator>
#include <sstream>

namespace xrows_test {

std::string program_path() {
  return setting_or("XROWS_BINARY", XROWS_BUILT_BINARY);
}

std::string short_writes_path() {
  return setting_or("XROWS_SHORT_WRITES", XROWS_SHORT_WRITES_BUILT);
}

std::string settings_problem() {
  for (const char *name : {"XROWS_BINARY", "XROWS_SHORT_WRITES"}) {
    const std::string chosen = setting_or(name, "");
    if (!chosen.empty() && chosen.front() != '/') {
      return std::string(name) + " must be an absolute path, not " + chosen +
             ": the cases run in the build's tests directory, not where the "
             "command was typed";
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
