// Command line into run settings, the console scan and GetRoot.
#include "slicegraft/settings.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "options/consoleconfig.h"
#include "tests/common/testkit.h"

namespace {

using testkit::ArgV;
using testkit::Captured;

// One row of the table below. Rows are filled by position, and the seven strings share one type,
// so swapping two of them still compiles but checks the wrong setting.
struct Expect {
  std::vector<std::string> words;
  bool ok;
  std::string src, an, out, uid, pn, descr, num;
  // -1 is what g_Max holds when no -s was accepted. A negative number given by hand is kept as it
  // is, so "-s -3" must yield -3.
  int max;
  bool x, y, z;
};

// The identification line that a run prints first on standard output.
std::string IdLine() { return std::string(ConsoleConfig().m_szId) + "\n"; }

// The settings are globals shared by the tests in this process, so they are reset before a test
// starts. SetUp runs once per test, not per table row, which is why the loops below call
// ResetSettings again.
class GetArgsTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetSettings(); }
};

TEST_F(GetArgsTest, CommandLinesFillTheSettings) {
  // The rows also fix how repeats and joined words are read: "-x -x" leaves the flip on rather
  // than toggling it, the last of two -o wins, and "-oout" and "-o=out" both give "out". In "-o
  // ref vol" the option takes "ref" as its value, which leaves one argument where two are needed.
  const std::vector<Expect> cases = {
      {{"ref", "vol.hdr"},
       true,
       "ref",
       "vol.hdr",
       "",
       "",
       "",
       "",
       "",
       -1,
       false,
       false,
       false},
      {{"-s", "4095", "r", "v"},
       true,
       "r",
       "v",
       "",
       "",
       "",
       "",
       "",
       4095,
       false,
       false,
       false},
      {{"-s", "-3", "r", "v"},
       true,
       "r",
       "v",
       "",
       "",
       "",
       "",
       "",
       -3,
       false,
       false,
       false},
      {{"-xyz", "r", "v"},
       true,
       "r",
       "v",
       "",
       "",
       "",
       "",
       "",
       -1,
       true,
       true,
       true},
      {{"-x", "-x", "r", "v"},
       true,
       "r",
       "v",
       "",
       "",
       "",
       "",
       "",
       -1,
       true,
       false,
       false},
      {{"-o", "a", "-o", "b", "r", "v"},
       true,
       "r",
       "v",
       "b",
       "",
       "",
       "",
       "",
       -1,
       false,
       false,
       false},
      {{"-oout", "r", "v"},
       true,
       "r",
       "v",
       "out",
       "",
       "",
       "",
       "",
       -1,
       false,
       false,
       false},
      {{"-o=out", "r", "v"},
       true,
       "r",
       "v",
       "out",
       "",
       "",
       "",
       "",
       -1,
       false,
       false,
       false},
      {{"-u", "1.2.3", "-p", "Doe^Jane", "-d", "T1 fixed", "-n", "901", "r",
        "v"},
       true,
       "r",
       "v",
       "",
       "1.2.3",
       "Doe^Jane",
       "T1 fixed",
       "901",
       -1,
       false,
       false,
       false},
      {{"-a", "-q", "-s", "-2147483648", "r", "v"},
       true,
       "r",
       "v",
       "",
       "",
       "",
       "",
       "",
       INT32_MIN,
       false,
       false,
       false},
      {{}, false, "", "", "", "", "", "", "", -1, false, false, false},
      {{"ref"}, false, "", "", "", "", "", "", "", -1, false, false, false},
      {{"-o", "ref", "vol"},
       false,
       "",
       "",
       "",
       "",
       "",
       "",
       "",
       -1,
       false,
       false,
       false},
  };
  for (const Expect& c : cases) {
    ResetSettings();
    ArgV a(c.words, "slicegraft");
    std::string line;
    // Brackets keep empty words and words with spaces visible in a failure trace, as in
    // "[-s][][ref][vol]".
    for (auto& w : c.words) line += "[" + w + "]";
    Captured out(1);
    const bool ok = GetArgs(a.argc(), a.argv());
    // Taken before the first check, because gtest reports failures on standard output too and that
    // text must not end up in printed.
    const std::string printed = out.Take();
    SCOPED_TRACE(line);
    EXPECT_EQ(ok, c.ok);
    // The identification line, and the usage text only on failure.
    EXPECT_EQ(printed == IdLine(), c.ok) << printed;
    // A starts-with test: output shorter than the identification line compares unequal and fails
    // without throwing.
    EXPECT_EQ(printed.compare(0, IdLine().size(), IdLine()), 0);
    // The expected side is a std::string, so these compare text and not addresses. Refused rows
    // expect the reset values throughout, even for an option that was read before the refusal.
    EXPECT_EQ(g_DCMSrc, c.src);
    EXPECT_EQ(g_anSrc, c.an);
    EXPECT_EQ(g_OutRoot, c.out);
    EXPECT_EQ(g_SerInstUID, c.uid);
    EXPECT_EQ(g_PN, c.pn);
    EXPECT_EQ(g_SerDescr, c.descr);
    EXPECT_EQ(g_SerNum, c.num);
    EXPECT_EQ(g_Max, c.max);
    EXPECT_EQ(g_xFlip, c.x);
    EXPECT_EQ(g_yFlip, c.y);
    EXPECT_EQ(g_zFlip, c.z);
  }
}

// Command lines that do not run: the exit status and the whole of both
// streams; no setting changes.
TEST_F(GetArgsTest, RefusedCommandLines) {
  const std::string usage =
      "Usage: slicegraft [options] <DICOM_dir> <volume>\n"
      "Run 'slicegraft --help' for every option.\n";
  // Shared start of the -s messages. A row appends the refused word in quotes, so an empty value
  // ends in ''.
  const std::string whole =
      "-s takes a whole number from -2147483648 to 2147483647, not ";
  struct Case {
    std::vector<std::string> words;
    std::string err;  // after "Error: ", before the short usage
  };
  // In "-xk" the known x is passed over and only -k is reported, and "--" is an unknown option,
  // not an end-of-options mark. Among the numbers, 2147483648 is one above the largest 32-bit int,
  // and 4294967297 is 2^32 + 1, which would become 1 if it were cut to 32 bits. "1e3" and "65535x"
  // start with valid digits, so a parser that stops at the first bad character would let them
  // through.
  const std::vector<Case> cases = {
      {{"ref", "vol.hdr", "extra"},
       "too many arguments: 'extra' is one more than the 2 the command takes"},
      {{"--foo", "ref", "vol"}, "unknown option --foo"},
      {{"-k", "ref", "vol"}, "unknown option -k"},
      {{"-xk", "ref", "vol"}, "unknown option -k"},
      {{"--o", "x", "ref", "vol"}, "unknown option --o"},
      {{"-", "ref", "vol"}, "unknown option -"},
      {{"--", "ref", "vol"}, "unknown option --"},
      {{"ref", "vol", "-o"}, "-o needs a value"},
      {{"--quiet=no", "ref", "vol"}, "--quiet takes no value"},
      {{"-s", "1e3", "ref", "vol"}, whole + "'1e3'"},
      {{"-s", "65535x", "ref", "vol"}, whole + "'65535x'"},
      {{"-s", "2147483648", "ref", "vol"}, whole + "'2147483648'"},
      {{"-s", "4294967297", "ref", "vol"}, whole + "'4294967297'"},
      {{"-s", "abc", "ref", "vol"}, whole + "'abc'"},
      {{"-s", " +7", "ref", "vol"}, whole + "' +7'"},
      {{"-s", "", "ref", "vol"}, whole + "''"},
      {{"--rescale", "-s", "100", "ref", "vol"},
       "--rescale writes the volume's values as stored values; -s scales "
       "them to a maximum: give one of the two"},
      {{"-n", "12.5", "ref", "vol"},
       "-n must be a whole number from -2147483648 to 2147483647 (an Integer "
       "String)"},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& w : c.words) line += "[" + w + "]";
    SCOPED_TRACE(line);
    ResetSettings();
    ArgV a(c.words, "slicegraft");
    // Starts at a value no row expects, so the 2 checked below must have been written by GetArgs.
    int status = -1;
    Captured out(1), err(2);
    EXPECT_FALSE(GetArgs(a.argc(), a.argv(), status));
    EXPECT_EQ(out.Take(), IdLine());
    EXPECT_EQ(err.Take(), "Error: " + c.err + "\n" + usage);
    EXPECT_EQ(status, 2);
    EXPECT_STREQ(g_DCMSrc, "");
    EXPECT_STREQ(g_OutRoot, "");
    // Also holds for "--rescale -s 100", where 100 is a valid number by itself but the combination
    // is refused.
    EXPECT_EQ(g_Max, -1);
  }
}

// The limit is tested from both sides: 255 characters are accepted whole, 256 are refused with a
// message that states 255.
TEST_F(GetArgsTest, OverlongTextsAreRefusedNotCut) {
  const std::string longName(256, 'n');
  const std::string fits(255, 'f');
  struct Case {
    std::vector<std::string> words;
    bool ok;
    // Text the error must contain to show which argument was too long; the accepted row has none.
    const char* names;
  };
  // In the joined "-d" row only the 256 characters after the option letter are the value. The last
  // row fills four texts to the limit in one call.
  const std::vector<Case> cases = {
      {{longName, "v"}, false, "DICOM folder"},
      {{"r", longName}, false, "volume name"},
      {{"-o", longName, "r", "v"}, false, "-o"},
      {{"-d" + longName, "r", "v"}, false, "-d"},
      {{"-p", longName, "r", "v"}, false, "-p"},
      {{"-o", fits, "-u", fits, fits, fits}, true, ""},
  };
  for (const Case& c : cases) {
    ResetSettings();
    ArgV a(c.words, "slicegraft");
    Captured errs(2);
    const bool ok = GetArgs(a.argc(), a.argv());
    const std::string err = errs.Take();
    EXPECT_EQ(ok, c.ok) << c.names;
    if (!c.ok) {
      EXPECT_NE(err.find("Error: "), std::string::npos);
      EXPECT_NE(err.find(c.names), std::string::npos) << err;
      EXPECT_NE(err.find("255"), std::string::npos) << err;
      EXPECT_STREQ(g_OutRoot, "");  // nothing is half set
      EXPECT_STREQ(g_DCMSrc, "");
    } else {
      // Comparing all 255 characters shows that the last one was not lost.
      EXPECT_EQ(std::string(g_OutRoot), fits);
      EXPECT_EQ(std::string(g_anSrc), fits);
    }
  }
}

TEST_F(GetArgsTest, LongOptionsAndExitStatus) {
  struct Case {
    std::vector<std::string> words;
    bool ok;
    int status;  // when not ok
    bool rescale, noGeometry;
  };
  // A false result means "do not run", not always an error: the help rows return false with status
  // 0. "-s 0" goes together with --rescale while "-s 100" does not, and options may stand between
  // the two names.
  const std::vector<Case> cases = {
      {{"--rescale", "--no-geometry", "ref", "vol"}, true, 0, true, true},
      {{"ref", "--rescale", "vol"}, true, 0, true, false},
      {{"--rescale", "-s", "0", "ref", "vol"}, true, 0, true, false},
      {{"--rescale", "-s", "100", "ref", "vol"}, false, 2, false, false},
      {{"--help"}, false, 0, false, false},
      {{"-h", "ref", "vol"}, false, 0, false, false},
      {{"ref"}, false, 2, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words[0]);
    ResetSettings();
    ArgV a(c.words, "slicegraft");
    int status = -1;
    Captured out(1), err(2);
    const bool ok = GetArgs(a.argc(), a.argv(), status);
    EXPECT_EQ(ok, c.ok);
    // The status is compared only when GetArgs returns false; for accepted rows the test demands
    // nothing of it.
    if (!ok) {
      EXPECT_EQ(status, c.status);
    }
    EXPECT_EQ(g_Rescale, c.rescale);
    EXPECT_EQ(g_NoGeometry, c.noGeometry);
  }
}

TEST_F(GetArgsTest, SendingOptionsFillTheirSettingsOnlyWhenAllAreValid) {
  {
    // The block ends the life of the argument words and of the capture before the settings are
    // read, so the values checked below have to outlast them. "LAB 1" must keep its space.
    ArgV a({"--send", "PACS@10.0.0.7:11112", "--calling-aet", "LAB 1",
            "--send-timeout", "5", "--send-only", "ref", "vol"},
           "slicegraft");
    Captured err(2);
    ASSERT_TRUE(GetArgs(a.argc(), a.argv()));
    EXPECT_EQ(err.Take(), "");
  }
  EXPECT_STREQ(g_SendTo, "PACS@10.0.0.7:11112");
  EXPECT_STREQ(g_CallingAET, "LAB 1");
  EXPECT_EQ(g_SendTimeout, 5);
  EXPECT_TRUE(g_SendOnly);
  // Shows the defaults, which are not all empty, and clears the accepted values so that the
  // refused call below starts from a known state.
  ResetSettings();
  EXPECT_STREQ(g_SendTo, "");
  EXPECT_STREQ(g_CallingAET, "SLICEGRAFT");
  EXPECT_EQ(g_SendTimeout, 30);
  EXPECT_FALSE(g_SendOnly);
  // A refused value changes no setting.
  ArgV bad({"--send", "PACS@host:104", "--send-timeout", "0", "ref", "vol"},
           "slicegraft");
  int status = -1;
  Captured err(2);
  EXPECT_FALSE(GetArgs(bad.argc(), bad.argv(), status));
  EXPECT_EQ(status, 2);
  // --send was valid and came before the refused timeout of 0, yet it must not have been stored.
  EXPECT_STREQ(g_SendTo, "");
  EXPECT_STREQ(g_DCMSrc, "");
}

// The number picks the prefix: 0 gives "Error: ", 1 gives "Warning: ", 2 gives none, and 3 and -1
// print nothing. The text must not be used as a format string, so "%s" comes out unchanged.
TEST(Msg, KindsAndPercentSigns) {
  Captured err(2);
  Msg("Writing DICOM...", 2);
  Msg("100% done %s", 0);
  Msg("careful", 1);
  Msg("never", 3);
  Msg("never", -1);
  EXPECT_EQ(err.Take(),
            "Writing DICOM...\nError: 100% done %s\nWarning: careful\n");
}

}  // namespace
