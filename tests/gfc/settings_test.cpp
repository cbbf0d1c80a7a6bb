// The command line of gfc: the words that reach GFC::InitOptions and the
// class-level settings they give.
#include "gfc/settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ovrel/ovrelImProc.h"
#include "tests/common/testkit.h"

namespace {

// The settings are static members of GFC and outlive a single test, so each case has to start from
// here or it would see the values of the one before. Ending the text at its first character is
// enough to empty m_SegVol.
void ResetGfc() {
  GFC::m_iter_limit = 5;
  GFC::m_max_discrepancy = 0.01;
  GFC::m_OtherPrior = 0.001;
  GFC::m_SegVol[0] = '\0';
  GFC::m_bOutputEM = GFC::m_bSupprOutput = GFC::m_bStripped = false;
  GFC::m_bUseSeg = false;
}

// Each row pairs a command line with the complete expected state, so a letter that changes a
// setting it should not touch is caught too.
TEST(GfcArgs, WordsReachTheCorrectionSettings) {
  struct Case {
    std::vector<std::string> words;
    std::string image, seg;
    bool analyze, quiet, em, suppress, stripped, useSeg;
    int iterations;
    double discrepancy, prior;
  };
  // In "-ui10" the value 10 belongs to i, so u takes the following word, seg.img, and vol remains
  // as the image. The last row shows options after the image, with values attached as in "-d0.5"
  // or separate as in "-i 7".
  const std::vector<Case> cases = {
      {{"vol"},
       "vol",
       "",
       false,
       false,
       false,
       false,
       false,
       false,
       5,
       0.01,
       0.001},
      {{"-ats", "vol.img"},
       "vol.img",
       "",
       true,
       false,
       false,
       true,
       true,
       false,
       5,
       0.01,
       0.001},
      // -u's label volume is the next word, also after a value letter.
      {{"-ui10", "seg.img", "vol"},
       "vol",
       "seg.img",
       false,
       false,
       false,
       false,
       false,
       true,
       10,
       0.01,
       0.001},
      {{"-ue", "seg", "-q", "vol"},
       "vol",
       "seg",
       false,
       true,
       true,
       false,
       false,
       true,
       5,
       0.01,
       0.001},
      {{"vol", "-i", "7", "-d0.5", "-o", "1e-4", "--quiet"},
       "vol",
       "",
       false,
       true,
       false,
       false,
       false,
       false,
       7,
       0.5,
       0.0001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words.front());
    ResetGfc();
    testkit::ArgV args(c.words, "gfc");
    GfcSettings s;
    // Starting at -1 proves that the function itself sets the status to 0.
    int status = -1;
    ASSERT_TRUE(ReadGfcArgs(args.argc(), args.argv(), s, status));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(s.image, c.image);
    EXPECT_EQ(s.analyze, c.analyze);
    EXPECT_EQ(s.quiet, c.quiet);
    // m_SegVol is a character array; the std::string makes this a comparison of text and not of
    // addresses.
    EXPECT_EQ(std::string(GFC::m_SegVol), c.seg);
    EXPECT_EQ(GFC::m_bOutputEM, c.em);
    EXPECT_EQ(GFC::m_bSupprOutput, c.suppress);
    EXPECT_EQ(GFC::m_bStripped, c.stripped);
    EXPECT_EQ(GFC::m_bUseSeg, c.useSeg);
    EXPECT_EQ(GFC::m_iter_limit, c.iterations);
    EXPECT_DOUBLE_EQ(GFC::m_max_discrepancy, c.discrepancy);
    EXPECT_DOUBLE_EQ(GFC::m_OtherPrior, c.prior);
  }
}

// --version is a long option, not the letters v e r s i o n; nothing is
// set by a command line that does not run.
TEST(GfcArgs, LongOptionsAreNotLetters) {
  // Help and version requests return false with status 0: the program should stop, but without an
  // error. Their text goes to standard output, and standard error stays empty.
  for (const char* word : {"--version", "--help"}) {
    ResetGfc();
    testkit::ArgV args({word, "vol"}, "gfc");
    GfcSettings s;
    int status = -1;
    testkit::Captured out(1), err(2);
    EXPECT_FALSE(ReadGfcArgs(args.argc(), args.argv(), s, status));
    EXPECT_EQ(status, 0);
    EXPECT_NE(out.Take(), "");
    EXPECT_EQ(err.Take(), "");
    // Read as letters, "--version" would reach e, which switches m_bOutputEM on, and i, which
    // expects a number for m_iter_limit.
    EXPECT_FALSE(GFC::m_bOutputEM || GFC::m_bSupprOutput);
    EXPECT_EQ(GFC::m_iter_limit, 5);
  }
}

}  // namespace
