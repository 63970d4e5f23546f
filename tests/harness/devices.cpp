// SPDX-License-Identifier: MIT
#include "devices.hpp"

#include "common.hpp"
#include "expected.hpp"
#include "files.hpp"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace xrows_test {

namespace {

// Attaches a free loop device to the image, to clear itself at its last
// close, and gives a descriptor of it, or -1 with why in problem.
int attach_loop_device(const std::string &image, std::string &device_path,
                       std::string &problem) {
  const Descriptor control(open("/dev/loop-control", O_RDWR | O_CLOEXEC));
  if (control.get() < 0) {
    problem = std::string("/dev/loop-control: ") + std::strerror(errno);
    return -1;
  }
  const Descriptor backing(open(image.c_str(), O_RDWR | O_CLOEXEC));
  if (backing.get() < 0) {
    problem = image + ": " + std::strerror(errno);
    return -1;
  }
  // Another process may take the free device first; then the next free one
  // is tried.
  constexpr int kAttempts = 10;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const int number = ioctl(control.get(), LOOP_CTL_GET_FREE);
    if (number < 0) {
      problem = std::string("no free loop device: ") + std::strerror(errno);
      return -1;
    }
    const std::string candidate = "/dev/loop" + std::to_string(number);
    Descriptor device(open(candidate.c_str(), O_RDWR | O_CLOEXEC));
    if (device.get() < 0) {
      problem = candidate + ": " + std::strerror(errno);
      return -1;
    }
    struct loop_config config {};
    config.fd = static_cast<__u32>(backing.get());
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
    if (ioctl(device.get(), LOOP_CONFIGURE, &config) == 0) {
      device_path = candidate;
      return device.release();
    }
    if (errno != EBUSY) {
      problem = "cannot attach " + candidate + ": " + std::strerror(errno);
      return -1;
    }
  }
  problem = "every free loop device was taken by another process first";
  return -1;
}

// Why device nodes cannot be made and opened in dir, or "".
std::string device_nodes_problem(const std::string &dir) {
  if (geteuid() != 0) {
    return "making device nodes needs root";
  }
  struct statvfs mounted {};
  if (statvfs(dir.c_str(), &mounted) != 0) {
    return dir + ": " + std::strerror(errno);
  }
  // As systemd mounts /tmp: a node can be made there, but not opened.
  if ((mounted.f_flag & ST_NODEV) != 0) {
    return "the file system of " + dir +
           " is mounted nodev, where device nodes do not open";
  }
  return "";
}

// A loop device on the image, with a node of it under each of the names in
// dir; -1, with why in problem, where that cannot be done here.
int attach_for(const TempDir &dir, const std::string &image,
               const std::vector<std::string> &names, std::string &problem) {
  problem = device_nodes_problem(dir.path());
  if (!problem.empty()) {
    return -1;
  }
  std::string device_path;
  Descriptor device(attach_loop_device(image, device_path, problem));
  if (device.get() < 0) {
    problem = "no loop device can be attached here: " + problem;
    return -1;
  }
  struct stat status {};
  if (fstat(device.get(), &status) != 0) {
    problem = device_path + ": " + std::strerror(errno);
    return -1;
  }
  for (const std::string &name : names) {
    problem = make_device_node(dir / name, S_IFBLK, status.st_rdev);
    if (!problem.empty()) {
      return -1;
    }
  }
  return device.release();
}

} // namespace

std::string make_device_node(const std::string &path, mode_t type,
                             dev_t device) {
  const std::string dir = path.substr(0, path.rfind('/'));
  std::string problem = device_nodes_problem(dir);
  if (!problem.empty()) {
    return problem;
  }
  if (mknod(path.c_str(), type | 0600, device) != 0) {
    return "cannot make device nodes: " + std::string(std::strerror(errno));
  }
  // A security module may refuse the open where the mount does not.
  const Descriptor opened(open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
  if (opened.get() < 0 && errno == EACCES) {
    return "a device node made in " + dir +
           " does not open: " + std::strerror(errno);
  }
  return "";
}

BlockDeviceNodes::BlockDeviceNodes(const TempDir &dir, const std::string &image)
    : input_device_(attach_for(dir, image, {kInput, kOutput}, problem_)) {}

BlockDeviceNodes::BlockDeviceNodes(const TempDir &dir,
                                   const std::string &input_image,
                                   const std::string &output_image)
    : input_device_(attach_for(dir, input_image, {kInput}, problem_)),
      output_device_(problem_.empty()
                         ? attach_for(dir, output_image, {kOutput}, problem_)
                         : -1) {}

bool BlockDeviceNodes::sync() const {
  const std::initializer_list<const Descriptor *> devices = {&input_device_,
                                                             &output_device_};
  return std::all_of(devices.begin(), devices.end(), [](const auto *device) {
    return device->get() < 0 || fsync(device->get()) == 0;
  });
}

} // namespace xrows_test
