// The shared command-line convention: numbers read whole, the refusal of
// argument counts.
#include "options/commandline.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>

namespace {

// The limits passed in are those of a 32-bit int, so 2147483647 is the last number accepted and
// 2147483648 is refused although it fits a long long.
TEST(CommandLine, WholeNumbersAreReadWhole) {
  struct Case {
    const char* text;
    bool ok;
    long long value;
  };
  const Case cases[] = {
      {"4095", true, 4095},
      {"+7", true, 7},
      {"-3", true, -3},
      {"0", true, 0},
      {"2147483647", true, 2147483647},
      {"1e3", false, 0},
      {"65535x", false, 0},
      {"12abc", false, 0},
      {" 7", false, 0},
      {"7 ", false, 0},
      {"", false, 0},
      {"+", false, 0},
      {"0x10", false, 0},
      {"2147483648", false, 0},
      {"-2147483649", false, 0},
      {"99999999999999999999999", false, 0},
  };
  for (const Case& c : cases) {
    // The value -99 is not among the expected results, so finding it afterwards proves that a
    // refusal leaves the output untouched.
    long long v = -99;
    EXPECT_EQ(cli::ReadWholeNumber(c.text, -2147483648LL, 2147483647LL, v),
              c.ok)
        << c.text;
    EXPECT_EQ(v, c.ok ? c.value : -99) << c.text;
  }
  long long v = 0;
  // A null text is refused like any other text that is not a number.
  EXPECT_FALSE(cli::ReadWholeNumber(nullptr, 0, 1, v));
}

TEST(CommandLine, RealNumbersAreReadWholeInAnyLocale) {
  // A locale with a decimal comma must not change what is read.
  const bool comma = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
  struct Case {
    const char* text;
    bool ok;
    double value;
  };
  // Refusals have two causes: "0,5" or "0x1p-2" have the wrong form, the latter although it means
  // 0.25, while "1.5" and "-0.1" are well formed but lie outside the range 0 to 1.
  const Case cases[] = {
      {"0.01", true, 0.01}, {"1e-3", true, 0.001}, {"+.5", true, 0.5},
      {"1", true, 1},       {"0,5", false, 0},     {"nan", false, 0},
      {"inf", false, 0},    {"0.5x", false, 0},    {" 0.5", false, 0},
      {"", false, 0},       {"1.5", false, 0},     {"-0.1", false, 0},
      {"0x1p-2", false, 0}, {"1e999", false, 0},
  };
  for (const Case& c : cases) {
    double v = -99;
    EXPECT_EQ(cli::ReadRealNumber(c.text, 0, 1, v), c.ok) << c.text;
    EXPECT_EQ(v, c.ok ? c.value : -99) << c.text;
  }
  // The locale belongs to the whole process and would otherwise affect later tests. Where the
  // German one is not installed, the cases run in the current locale.
  if (comma) std::setlocale(LC_NUMERIC, "C");
}

TEST(CommandLine, ArgumentCounts) {
  // The two numbers make two the only accepted count: 0 and 1 are too few, 3 is too many.
  const cli::Command command = {"prog", "prog <a> <b>", nullptr, 2, 2, nullptr};
  // An empty text means that the count is right. The last argument is the first surplus word,
  // which the message for too many quotes.
  EXPECT_EQ(cli::ArgCountProblem(command, 2, nullptr), "");
  EXPECT_EQ(cli::ArgCountProblem(command, 0, nullptr), "no argument given");
  EXPECT_EQ(cli::ArgCountProblem(command, 1, nullptr),
            "too few arguments: 1 given, 2 needed");
  EXPECT_EQ(cli::ArgCountProblem(command, 3, "c"),
            "too many arguments: 'c' is one more than the 2 the command "
            "takes");
}

}  // namespace
