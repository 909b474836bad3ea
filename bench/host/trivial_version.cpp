// The least a dynamically linked C++ program does to print its version: the
// yardstick of netwarp-host --version's start cost in host_ratios.sh.
#include <iostream>
#include <string>

int main() {
  const std::string version = "trivial_version 1";
  std::cout << version << '\n';
  return 0;
}
