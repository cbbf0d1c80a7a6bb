// The command line of dcm2vol.
#include "dcm2vol/settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/common/testkit.h"

namespace {

TEST(Dcm2VolArgs, ReadsOptionsAndOutputRoot) {
  struct Case {
    std::vector<std::string> words;
    std::string root;
    std::string uid;
    bool fourdfp;
    bool rescale;
  };
  const std::vector<Case> cases = {
      {{"ref", "vol"}, "vol", "", false, false},
      {{"ref", "out/vol.hdr"}, "out/vol", "", false, false},
      {{"ref", "vol.img"}, "vol", "", false, false},
      {{"ref", "a.b"}, "a.b", "", false, false},
      {{"-4dfp", "ref", "vol"}, "vol", "", true, false},
      {{"--4dfp", "--rescale", "ref", "vol"}, "vol", "", true, true},
      {{"-r", "-u", "1.2.3", "ref", "vol"}, "vol", "1.2.3", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words.back() + " " + std::to_string(c.words.size()));
    testkit::ArgV args(c.words, "dcm2vol");
    Dcm2VolSettings s;
    std::string problem;
    ASSERT_TRUE(ReadDcm2VolArgs(args.argc(), args.argv(), s, problem));
    EXPECT_EQ(s.dicomDir, "ref");
    EXPECT_EQ(s.outRoot, c.root);
    EXPECT_EQ(s.seriesUID, c.uid);
    EXPECT_EQ(s.fourdfp, c.fourdfp);
    EXPECT_EQ(s.rescale, c.rescale);
  }
}

TEST(Dcm2VolArgs, RefusesWhatCannotBeRight) {
  {
    testkit::ArgV args({"ref"}, "dcm2vol");
    Dcm2VolSettings s;
    std::string problem;
    testkit::Captured out(1);
    EXPECT_FALSE(ReadDcm2VolArgs(args.argc(), args.argv(), s, problem));
    EXPECT_NE(out.Take().find("Usage: dcm2vol [options] <DICOM_dir> "
                              "<out_root>\n"),
              std::string::npos);
    EXPECT_EQ(problem, "");
  }
  const std::string uid65(65, '1');
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"-u", uid65, "ref", "vol"},
        std::vector<std::string>{"ref", ""}}) {
    testkit::ArgV args(words, "dcm2vol");
    Dcm2VolSettings s;
    std::string problem;
    EXPECT_FALSE(ReadDcm2VolArgs(args.argc(), args.argv(), s, problem));
    EXPECT_NE(problem, "");
  }
}

TEST(Dcm2VolArgs, FormatByOptionElseByExtensionElseNifti) {
  struct Case {
    std::vector<std::string> words;
    std::string root;
    VolumeFormat format;
  };
  const std::vector<Case> cases = {
      {{"ref", "vol"}, "vol", VolumeFormat::kNiftiGz},
      {{"ref", "vol.nii.gz"}, "vol", VolumeFormat::kNiftiGz},
      {{"ref", "d.x/vol.nii"}, "d.x/vol", VolumeFormat::kNifti},
      {{"ref", "vol.img"}, "vol", VolumeFormat::kAnalyze},
      {{"ref", "vol.4dfp.ifh"}, "vol", VolumeFormat::kFourdfp},
      {{"-a", "ref", "vol.nii"}, "vol", VolumeFormat::kAnalyze},
      {{"--4dfp", "ref", "vol.hdr"}, "vol", VolumeFormat::kFourdfp},
      {{"--analyze", "ref", "vol"}, "vol", VolumeFormat::kAnalyze},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words.front() + " " + c.words.back());
    testkit::ArgV args(c.words, "dcm2vol");
    Dcm2VolSettings s;
    std::string problem;
    ASSERT_TRUE(ReadDcm2VolArgs(args.argc(), args.argv(), s, problem));
    EXPECT_EQ(s.outRoot, c.root);
    EXPECT_EQ(s.format, c.format);
  }
  testkit::ArgV both({"-4", "-a", "ref", "vol"}, "dcm2vol");
  Dcm2VolSettings s;
  std::string problem;
  EXPECT_FALSE(ReadDcm2VolArgs(both.argc(), both.argv(), s, problem));
  EXPECT_EQ(problem,
            "-4 writes a 4dfp image and -a an ANALYZE pair: give one of the "
            "two");
}

}  // namespace
