/*
 * Runs ParseDicomTime over a table of valid and malformed times, comparing the verdict for each
 * and the seconds since midnight for the accepted ones.
 */
#include "dcm2vol/sidecar.h"

#include <gtest/gtest.h>

#include <string>

TEST(ParseDicomTime, ReadsBothFormsAndRefusesOthers) {
  // "101502.25" is 10 * 3600 + 15 * 60 + 2.25 = 36902.25. Second 60 is accepted, so
  // "235960.999999" passes 86400.
  const struct {
    const char* text;
    bool ok;
    double seconds;
  } cases[] = {
      {"101502.250000", true, 36902.25},
      {"10:15:02.25", true, 36902.25},
      {"000000", true, 0},
      {"235960.999999", true, 86400.999999},
      {"10", true, 36000},
      {"1015", true, 36900},
      {"", false, 0},
      {"1", false, 0},
      {"101", false, 0},
      {"1015.5", false, 0},  // a fraction only of seconds
      {"101502.", false, 0},
      {"101502.1234567", false, 0},
      {"241502", false, 0},
      {"106002", false, 0},
      {"10150a", false, 0},
      {"-10150", false, 0},
  };
  for (const auto& c : cases) {
    double seconds = -1;
    EXPECT_EQ(ParseDicomTime(c.text, seconds), c.ok) << c.text;
    if (c.ok) {
      EXPECT_NEAR(seconds, c.seconds, 1e-9) << c.text;
    }
  }
}
