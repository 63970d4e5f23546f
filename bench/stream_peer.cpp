// SPDX-License-Identifier: MIT
// The program a user would write with the standard streams: read each count
// with >>, write its row x by x with <<, end it with std::endl so that every
// row is flushed to the file before the next count is read.
#include <fstream>
#include <iostream>

int main() {
  std::ifstream in("dataIn.txt");
  if (!in) {
    std::cout << "Could not open input file" << std::endl;
    return 1;
  }
  std::ofstream out("dataOut.txt");
  if (!out) {
    std::cout << "Could not open output file" << std::endl;
    return 1;
  }
  int count = 0;
  while (in >> count) {
    for (int i = 0; i < count; ++i) {
      out << 'x';
    }
    out << std::endl;
  }
  in.close();
  out.close();
  std::cout << "Please check the file called 'dataOut.txt' for content."
            << std::endl;
  return 0;
}
