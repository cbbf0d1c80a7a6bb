// Helpers shared by the volume tests: a scratch folder per test and the
// nibabel helper script.
#ifndef TESTS_OVREL_OVREL_TEST_UTIL_H
#define TESTS_OVREL_OVREL_TEST_UTIL_H

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace ovrel_test {

// An empty scratch folder named after the running test.
inline std::string ScratchDir() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "." + info->name();
  for (char& c : name)
    if (c == '/') c = '_';
  std::filesystem::path dir = std::filesystem::path(OVREL_TEST_TMP) / name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir.string();
}

// Runs the nibabel helper with `args`; true when it exits with status 0.
inline bool RunNib(const std::string& args) {
  std::string cmd = "/usr/bin/python3 '" OVREL_NIB_SCRIPT "' " + args;
  return std::system(cmd.c_str()) == 0;
}

inline std::vector<unsigned char> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<unsigned char>((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
}

inline void WriteBytes(const std::string& path, const void* p, size_t n) {
  std::ofstream out(path, std::ios::binary);
  out.write(static_cast<const char*>(p), static_cast<std::streamsize>(n));
}

}  // namespace ovrel_test

#endif
