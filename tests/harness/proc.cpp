// SPDX-License-Identifier: MIT
#include "proc.hpp"

#include <fstream>
#include <sstream>

namespace xrows_test {

ProcessStat process_stat(pid_t pid) {
  ProcessStat stat;
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string fields;
  // The command's name stands in parentheses and may hold any byte, a space
  // or a parenthesis too: the fields after it begin after the last one.
  if (!std::getline(file, fields)) {
    return stat;
  }
  const std::size_t open = fields.find('(');
  const std::size_t close = fields.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) {
    return stat;
  }
  stat.command = fields.substr(open + 1, close - open - 1);
  std::istringstream after_name(fields.substr(close + 1));
  stat.found = static_cast<bool>(after_name >> stat.state >> stat.parent >>
                                 stat.group >> stat.session >> stat.terminal);
  return stat;
}

} // namespace xrows_test
