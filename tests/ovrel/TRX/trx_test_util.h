// The fixture of the trx tests: a scratch folder per test, on the shared
// test toolkit.
#ifndef TESTS_TRX_TEST_UTIL_H
#define TESTS_TRX_TEST_UTIL_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/common/testkit.h"

class ScratchDir : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return scratch_ / name; }

 public:
  static void WriteText(const std::string& path, const std::string& text) {
    ASSERT_TRUE(testkit::WriteFile(path, text)) << path;
  }
  static std::string ReadText(const std::string& path) {
    return testkit::ReadFile(path);
  }
  static std::vector<std::string> Lines(const std::string& text) {
    return testkit::Lines(text);
  }

  testkit::TempDir scratch_{"trx"};
  std::string dir_ = scratch_.path();
};

#endif
