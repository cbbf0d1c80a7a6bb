// ConsoleConfig: root names, the identification text and the second scan
// of the command line.
#include "options/consoleconfig.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/common/testkit.h"

namespace {

using testkit::ArgV;

// Just the last extension goes, so "vol.4dfp.img" keeps ".4dfp". A dot in a folder name does not
// count, and ".hidden" is all extension, which leaves "../x/".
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
    // Cutting cannot lengthen the text, so the input size plus a terminator is enough room.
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
  // ASSERT is needed because the positions below rely on the length: 11 for the date, 2 for the
  // separator and 8 for the time make 21, with the colons at 15 and 18.
  ASSERT_EQ(when.size(), 21u) << id;
  EXPECT_EQ(when.substr(11, 2), ", ");
  EXPECT_EQ(when[15], ':');
  EXPECT_EQ(when[18], ':');
  EXPECT_FALSE(c.m_bAnalyze);
  EXPECT_EQ(c.m_cAt, 0);
}

// This scan does not know which options take values: after a separate "-o" the word "/data/out"
// becomes the root. In a word with one dash an 'a' anywhere switches analyze on, even in
// "-o/data/out", but not after '@'. The character behind '@' is kept, the later word winning.
// Words with two dashes are skipped.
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
    // The program name is reduced to the last part of its path.
    EXPECT_STREQ(cc.m_szProgram, "slicegraft");
    EXPECT_EQ(cc.m_argc, a.argc());
  }
  // An over-long first word only labels messages: it is cut, not overflowed.
  ArgV longArgs({std::string(400, 'r'), "vol"}, "slicegraft");
  ConsoleConfig cc;
  cc.ScanArgs(longArgs.argc(), longArgs.argv());
  // Of the 400 characters 255 remain.
  EXPECT_EQ(std::string(cc.m_szRoot), std::string(255, 'r'));
}

}  // namespace
