// Command line into run settings, the console scan and GetRoot.
#include "slicegraft/settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "slicegraft/consoleconfig.h"
#include "tests/common/testkit.h"

namespace {

using testkit::ArgV;
using testkit::Captured;

struct Expect {
  std::vector<std::string> words;
  bool ok;
  std::string src, an, out, uid, pn, descr, num;
  int max;
  bool x, y, z;
};

class GetArgsTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetSettings(); }
};

TEST_F(GetArgsTest, CommandLinesFillTheSettings) {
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
      {{"ref", "vol.hdr", "extra"},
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
      {{"-s", "12abc", "r", "v"},
       true,
       "r",
       "v",
       "",
       "",
       "",
       "",
       "",
       12,
       false,
       false,
       false},
      {{"-s", "abc", "r", "v"},
       true,
       "r",
       "v",
       "",
       "",
       "",
       "",
       "",
       0,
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
      {{"-s", " +7", "r", "v"},
       true,
       "r",
       "v",
       "",
       "",
       "",
       "",
       "",
       7,
       false,
       false,
       false},
      {{"-s", "4294967297", "r", "v"},
       true,
       "r",
       "v",
       "",
       "",
       "",
       "",
       "",
       1,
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
      {{"r", "v", "-o"},
       true,
       "r",
       "v",
       "",
       "",
       "",
       "",
       "",
       -1,
       false,
       false,
       false},
      {{"--o", "x", "r", "v"},
       true,
       "x",
       "r",
       "",
       "",
       "",
       "",
       "",
       -1,
       false,
       false,
       false},
      {{"-a", "-q", "r", "v"},
       true,
       "r",
       "v",
       "",
       "",
       "",
       "",
       "",
       -1,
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
    for (auto& w : c.words) line += "[" + w + "]";
    Captured out(1);
    const bool ok = GetArgs(a.argc(), a.argv());
    const std::string printed = out.Take();
    SCOPED_TRACE(line);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(printed.empty(), c.ok);  // the usage text only on failure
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

TEST_F(GetArgsTest, OverlongTextsAreRefusedNotCut) {
  const std::string longName(256, 'n');
  const std::string fits(255, 'f');
  struct Case {
    std::vector<std::string> words;
    bool ok;
    const char* names;
  };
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
    if (!ok) {
      EXPECT_EQ(status, c.status);
    }
    EXPECT_EQ(g_Rescale, c.rescale);
    EXPECT_EQ(g_NoGeometry, c.noGeometry);
  }
}

TEST(Msg, KindsAndPercentSigns) {
  Captured err(2);
  Msg("Writing DICOM...", 2);
  Msg("100% done %s", 0);
  Msg("careful", 1);
  Msg("never", 3);
  Msg("never", -1);
  EXPECT_EQ(err.Take(),
            "\nWriting DICOM...\nError: 100% done %s\nWarning: careful");
}

TEST(GetRoot, CutsOnlyInTheLastComponent) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"vol.4dfp.img", "vol.4dfp"},
      {"vol", "vol"},
      {"./vol", "./vol"},
      {"a.b/vol", "a.b/vol"},
      {"a.b/vol.img", "a.b/vol"},
      {"data/vol.4dfp.img", "data/vol.4dfp"},
      {"data.v2/vol.img", "data.v2/vol"},
      {"", ""},
      {"vol.", "vol"},
      {"../x/.hidden", "../x/"},
  };
  for (const auto& c : cases) {
    std::vector<char> root(c.first.size() + 1);
    ConsoleConfig::GetRoot(c.first.c_str(), root.data());
    EXPECT_EQ(std::string(root.data()), c.second) << c.first;
  }
}

TEST(ConsoleConfig, IdentificationText) {
  ConsoleConfig c;
  const std::string id = c.m_szId;
  EXPECT_EQ(id.rfind("$Id: slicegraft/slicegraft, ", 0), 0u) << id;
  // "Mmm dd yyyy, hh:mm:ss" after the prefix
  const std::string when =
      id.substr(std::string("$Id: slicegraft/slicegraft, ").size());
  ASSERT_EQ(when.size(), 21u) << id;
  EXPECT_EQ(when.substr(11, 2), ", ");
  EXPECT_EQ(when[15], ':');
  EXPECT_EQ(when[18], ':');
  EXPECT_FALSE(c.m_bAnalyze);
  EXPECT_EQ(c.m_cAt, 0);
}

TEST(ConsoleConfig, ScanArgs) {
  struct Case {
    std::vector<std::string> words;
    bool analyze;
    std::string root;
    char at;
  };
  const std::vector<Case> cases = {
      {{"ref.d", "vol"}, false, "ref", 0},
      {{"-a", "ref", "vol"}, true, "ref", 0},
      {{"-dabc", "ref", "vol"}, true, "ref", 0},
      {{"-xa", "ref", "vol"}, true, "ref", 0},
      {{"-o/data/out", "ref", "vol"}, true, "ref", 0},
      {{"-o", "/data/out", "ref", "vol"}, false, "/data/out", 0},
      {{"-o", "out", "ref", "vol"}, false, "out", 0},
      {{"-x@z", "-y@ka", "r"}, false, "r", 'k'},
      {{"-@", "r"}, false, "r", 0},
      {{"-b", "-c"}, false, "", 0},
      {{"a.b/vol.img"}, false, "a.b/vol", 0},
      {{"--rescale", "--no-geometry", "ref", "vol"}, false, "ref", 0},
      {{"--rescale", "-a", "ref", "vol"}, true, "ref", 0},
  };
  for (const Case& c : cases) {
    ArgV a(c.words, "/usr/local/bin/slicegraft");
    ConsoleConfig cc;
    cc.ScanArgs(a.argc(), a.argv());
    SCOPED_TRACE(c.words.empty() ? "" : c.words[0]);
    EXPECT_EQ(cc.m_bAnalyze, c.analyze);
    EXPECT_EQ(std::string(cc.m_szRoot), c.root);
    EXPECT_EQ(cc.m_cAt, c.at);
    EXPECT_STREQ(cc.m_szProgram, "slicegraft");
    EXPECT_EQ(cc.m_argc, a.argc());
  }
  // An over-long first word only labels messages: it is cut, not overflowed.
  ArgV longArgs({std::string(400, 'r'), "vol"}, "slicegraft");
  ConsoleConfig cc;
  cc.ScanArgs(longArgs.argc(), longArgs.argv());
  EXPECT_EQ(std::string(cc.m_szRoot), std::string(255, 'r'));
}

}  // namespace
