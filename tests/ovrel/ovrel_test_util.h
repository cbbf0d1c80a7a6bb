// The nibabel helper script of the volume tests.
#ifndef TESTS_OVREL_OVREL_TEST_UTIL_H
#define TESTS_OVREL_OVREL_TEST_UTIL_H

#include <cstdlib>
#include <string>

namespace ovrel_test {

// Runs the nibabel helper with `args`; true when it exits with status 0.
inline bool RunNib(const std::string& args) {
  std::string cmd = "/usr/bin/python3 '" OVREL_NIB_SCRIPT "' " + args;
  return std::system(cmd.c_str()) == 0;
}

}  // namespace ovrel_test

#endif
