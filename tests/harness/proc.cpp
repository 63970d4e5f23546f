// SPDX-License-Identifier: MIT
#include "proc.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

namespace xrows_test {

namespace {

constexpr int kHexadecimal = 16;

std::string proc_path(pid_t pid, const char *name) {
  return "/proc/" + std::to_string(pid) + "/" + name;
}

} // namespace

ProcessStat process_stat(pid_t pid) {
  ProcessStat stat;
  std::ifstream file(proc_path(pid, "stat"));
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

SignalDispositions signal_dispositions(pid_t pid) {
  SignalDispositions dispositions;
  std::ifstream file(proc_path(pid, "status"));
  bool ignored_read = false;
  bool caught_read = false;
  std::string line;
  while (std::getline(file, line)) {
    std::istringstream fields(line);
    std::string name;
    std::string mask;
    if (!(fields >> name >> mask)) {
      continue;
    }
    if (name == "SigIgn:") {
      dispositions.ignored = std::stoull(mask, nullptr, kHexadecimal);
      ignored_read = true;
    } else if (name == "SigCgt:") {
      dispositions.caught = std::stoull(mask, nullptr, kHexadecimal);
      caught_read = true;
    }
  }
  dispositions.found = ignored_read && caught_read;
  return dispositions;
}

BlockedCall blocked_call(pid_t pid) {
  BlockedCall call;
  // "running" while it runs, -1 and two addresses while it waits outside a
  // system call, else the number of the call and its six arguments.
  std::ifstream file(proc_path(pid, "syscall"));
  std::string number;
  if (!(file >> number) || number == "running" || number == "-1") {
    return call;
  }
  std::string argument;
  for (std::uint64_t &value : call.arguments) {
    if (!(file >> argument)) {
      return call;
    }
    value = std::stoull(argument, nullptr, kHexadecimal);
  }
  call.number = std::stol(number);
  call.blocked = true;
  return call;
}

std::string string_at(pid_t pid, std::uint64_t address) {
  const int memory = open(proc_path(pid, "mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (memory < 0) {
    return "";
  }
  // A little at a time, so that a string that ends just before an unmapped
  // page is read whole. One with no NUL within PATH_MAX is no path.
  constexpr std::size_t kChunk = 64;
  constexpr std::size_t kLongest = 4096;
  std::string text;
  bool ended = false;
  char chunk[kChunk];
  while (!ended && text.size() < kLongest) {
    const ssize_t got = pread(memory, chunk, sizeof chunk,
                              static_cast<off_t>(address + text.size()));
    if (got <= 0) {
      break;
    }
    const auto size = static_cast<std::size_t>(got);
    const void *nul = std::memchr(chunk, '\0', size);
    ended = nul != nullptr;
    text.append(chunk, ended ? static_cast<std::size_t>(
                                   static_cast<const char *>(nul) - chunk)
                             : size);
  }
  close(memory);
  return ended ? text : "";
}

} // namespace xrows_test
