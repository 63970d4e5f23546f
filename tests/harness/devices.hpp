// SPDX-License-Identifier: MIT
// Device nodes and loop devices, for the cases where dataIn.txt or
// dataOut.txt is a device: they need root, a loop device and a TMPDIR not
// mounted nodev, and skip with the reason where these are missing.
#pragma once

#include "common.hpp"
#include "files.hpp"

#include <sys/types.h>

#include <string>

namespace xrows_test {

// Makes a device node of the type given (S_IFBLK or S_IFCHR) and number at
// path, and sees that it opens. Empty when it does, else why it cannot be
// made here: it needs root, and a file system not mounted nodev (on one
// mounted nodev the node is made, but opening it gets EACCES).
std::string make_device_node(const std::string &path, mode_t type,
                             dev_t device);

// dataIn.txt and dataOut.txt in a case's directory as device nodes of loop
// devices on image files: two nodes of one device, or, given two images,
// dataIn.txt a node of the first one's device and dataOut.txt of the
// second one's. Each device is attached to clear itself when its last
// descriptor closes, and this holds one open: it is detached when the case
// ends, however the program behaved, and when the test binary is ended,
// once the case's processes that held it have ended with it (CONTRIBUTING.md,
// section 1, says when they do).
class BlockDeviceNodes {
public:
  BlockDeviceNodes(const TempDir &dir, const std::string &image);
  BlockDeviceNodes(const TempDir &dir, const std::string &input_image,
                   const std::string &output_image);
  BlockDeviceNodes(const BlockDeviceNodes &) = delete;
  BlockDeviceNodes &operator=(const BlockDeviceNodes &) = delete;

  // Empty when the nodes are in place, else why they cannot be made here:
  // it needs root, a loop device and a file system where device nodes open.
  const std::string &problem() const { return problem_; }

  // Writes what the program wrote to the devices through to the images.
  // The program's close does not, as the descriptor held here is not the
  // device's last; false when it fails.
  bool sync() const;

private:
  std::string problem_;
  Descriptor input_device_;
  Descriptor output_device_{-1}; // none when both nodes are of one device
};

} // namespace xrows_test
